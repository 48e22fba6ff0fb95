// Death-test helpers for bug checks: a bug check prints one line starting with this marker and
// the code, then ends the process.
#pragma once

#include <gtest/gtest.h>

// EXPECT_BUGCHECK(statement, "0x0000000A", "KeWaitForSingleObject"): the statement ends the
// process with that bug check code, and the message contains the given text.
#define EXPECT_BUGCHECK(statement, code, text) \
    EXPECT_DEATH(statement, "BUGCHECK " code "[^\n]*" text)
