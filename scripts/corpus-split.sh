#!/usr/bin/env bash
# The one place that splits the mail corpus into the training set and the
# measurement set; scripts/train-defaults.sh and scripts/measure-accuracy.sh
# both ask it, so the two can never disagree.
#
#   training set     easy-ham-1, spam-1 and the even-numbered half of
#                    hard-ham-1 (its files sorted by name, positions 0, 2,
#                    4, ...: 125 messages). Everything trained or tuned
#                    (seed dictionaries, network weights, bigram table, link
#                    hosts, thresholds, every choice) comes from it alone.
#   measurement set  easy-ham-2, spam-2 and the odd-numbered half of
#                    hard-ham-1 (positions 1, 3, 5, ...: 125). It measures a
#                    decided change and never guides one.
#
#   bash scripts/corpus-split.sh CORPUS PART
#
# prints the message files of PART, one path a line, sorted by name within
# each group, groups in the order below:
#   training-ham        easy-ham-1, then hard-ham-1 even
#   training-spam       spam-1
#   training-hard-ham   hard-ham-1 even alone
#   measurement-ham     easy-ham-2, then hard-ham-1 odd
#   measurement-spam    spam-2
#   measurement-hard-ham  hard-ham-1 odd alone
#   training-ham-sample, training-spam-sample
#                       every tenth file of training-ham and training-spam
#                       (positions 0, 10, 20, ...): the sample on which the
#                       tests check the trained defaults' stages quickly
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: corpus-split.sh CORPUS PART" >&2
  exit 2
fi
corpus=$1

# The files of one group, sorted by name (the C locale, so every machine
# sorts alike).
group() {
  find "$corpus/$1" -maxdepth 1 -type f -name '*.eml' | LC_ALL=C sort
}
# Every other file of a sorted list: $1 = 0 for positions 0, 2, 4, ...;
# 1 for 1, 3, 5, ...
half() {
  awk -v parity="$1" '(NR - 1) % 2 == parity'
}

# Every tenth line of a list, from the first.
tenth() {
  awk '(NR - 1) % 10 == 0'
}

case "$2" in
  training-ham) group easy-ham-1; group hard-ham-1 | half 0 ;;
  training-spam) group spam-1 ;;
  training-ham-sample) { group easy-ham-1; group hard-ham-1 | half 0; } | tenth ;;
  training-spam-sample) group spam-1 | tenth ;;
  training-hard-ham) group hard-ham-1 | half 0 ;;
  measurement-ham) group easy-ham-2; group hard-ham-1 | half 1 ;;
  measurement-spam) group spam-2 ;;
  measurement-hard-ham) group hard-ham-1 | half 1 ;;
  *)
    echo "corpus-split: unknown part $2" >&2
    exit 2
    ;;
esac
