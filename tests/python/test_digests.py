"""Every result of the digest corpus matches, bit for bit, the digest recorded for it in digests.json."""

import pytest

import digest_corpus

CORPUS = digest_corpus.corpus()
RECORDED = digest_corpus.load_record()


def test_corpus_and_record_name_the_same_cases():
    assert sorted(CORPUS) == sorted(RECORDED)


@pytest.mark.parametrize("name", sorted(CORPUS))
def test_results_match_the_recorded_digest(name):
    assert name in RECORDED, f"{name} has no recorded digest"
    assert digest_corpus.case_digest(CORPUS[name]) == RECORDED[name]
