#!/usr/bin/env bash
# The check of the trained defaults as the test command runs it (the ctest
# test TrainDefaultsCheck): scripts/train-defaults.sh --check with the test
# build's halvorn-classify.
#
#   train_defaults_check.sh SOURCE_DIR CLASSIFY_PROGRAM
#
# With HALVORN_FULL_CORPUS=1 every stage, whole, against the committed
# defaults. Otherwise, in about a minute: the two stages that only read the
# corpus (rule_link_hosts, bigram_counts) whole against the committed files,
# and the stages that learn and fit (seed_dictionaries,
# spam_assassin_weights) on the training set's sample against
# tests/data/train-sample/: the whole learning and fit take far longer, and a
# sample cannot be held to files made from the whole set. Skipped (77)
# without the mail corpus.
set -euo pipefail
root=$1
export HALVORN_CLASSIFY_PROGRAM=$2
export HALVORN_TRAIN_NO_SETUP=1
if [ -z "${HALVORN_CORPUS_DIR:-}" ] || [ ! -f "$HALVORN_CORPUS_DIR/.complete" ]; then
  echo "no mail corpus: set HALVORN_CORPUS_DIR (scripts/fetch-corpus.sh)"
  exit 77
fi
if [ "${HALVORN_FULL_CORPUS:-}" = 1 ]; then
  exec bash "$root/scripts/train-defaults.sh" --check
fi
bash "$root/scripts/train-defaults.sh" --check rule_link_hosts bigram_counts
bash "$root/scripts/train-defaults.sh" --check --sample seed_dictionaries spam_assassin_weights
