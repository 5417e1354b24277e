// Every header evaluation of classify/content/header_evaluations.h that asks no
// network (the block-list rules need a message and answer false without
// one), run over one header: the hostile-header tests and the fuzz target
// share it.
#pragma once

#include <vector>

#include "classify/content/header_evaluations.h"
#include "message/mail_providers.h"

namespace halvorn {

// The answers in a fixed order: Booleans as 0/1, trits, hours and zones.
inline std::vector<int> EveryHeaderEvaluation(TEmailHeader& h) {
  return {SubjectHasUniqueId(h),        SubjectIsAllCaps(h),
          SubjectFullOf8Bit(h),         SubjectHasSpaceRun(h),
          SubjectLooksRandom1(h),       SubjectLooksRandom3(h),
          SubjectWasEncoded(h),         SubjectNeedlesslyEncoded(h),
          DateToReceivedHours(h),       FirstHopZoneDifference(h),
          IsFirstExternalHopDialup(h),  IsDialupFromOtherZone(h),
          HasForgedAolRelay(h),         HasDialupMidReceived(h),
          FromDomainInFirstReceived(h), HasForgedGatewayReceived(h),
          IsInternalMail(h),            CheckDomainReceived(h, kEbayMailDomain, true),
          CheckDomainReceived(h, kEbayMailDomain, false),
          IsForgedHotmail(h),           IsForgedEudoramail(h),
          IsForgedYahoo(h),             IsForgedJuno(h),
          IsHtmlOnly(h),                HasAuthenticationWarning(h),
          HasManyCCAddresses(h),        HasNoRecipientHeader(h),
          MissingMimeOle(h),            OutlookHeadersWithoutOutlook(h),
          PriorityWithoutMailer(h),     FromLocalPartLooksRandom(h),
          FromNameMatchesAddress(h),    MsBoundaryCheck(h),
          ImsBoundaryCheck(h),          MsBoundaryNonMsCheck(h),
          BoundaryMatchesMailer(h),     OutlookExpressMsgIdCheck(h),
          ImsMsgIdCheck(h),             OutlookMsgIdCheck(h),
          OutlookExpressHeadersCheck(h), MsMsgIdBoundaryCheck(h),
          ReferencesConform(h),         InReplyToConforms(h),
          IsMultihopFudge(h)};
}

// The indices of the trits in EveryHeaderEvaluation's answers.
inline constexpr int kEveryHeaderEvaluationTrits[] = {32, 33, 34, 36, 37, 38, 39, 40};

}  // namespace halvorn
