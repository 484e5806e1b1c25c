// Included ahead of setup/toolchain.cpp in the unpack tests: the pinned
// archive digest becomes whatever the running test sets, so that archives the
// test writes pass the digest check and reach the unpacking.
#pragma once
const char* grimtest_pinned_sha256();
