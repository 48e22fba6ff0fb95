// Death-test helpers for bug checks: a bug check prints one line starting with "*** BUGCHECK",
// the code and the four parameters, then what was violated, and ends the process.
#pragma once

#include <gtest/gtest.h>

#include <string>

// EXPECT_BUGCHECK(statement, "0x0000000A", "KeWaitForSingleObject"): the statement ends the
// process with that bug check code, and the message contains the given text (a regular
// expression in gtest's simple syntax; the code and text may be runtime strings).
#define EXPECT_BUGCHECK(statement, code, text) \
    EXPECT_DEATH(statement, std::string("BUGCHECK ") + (code) + "[^\n]*" + (text))
