#pragma once

// Runs GoogleTest inside a QApplication set up alike for every interface test executable.
//
// Locale, settings folder and the default window size are fixed before any test runs, so that
// texts, sizes and pixels do not depend on the machine. Warnings of QAbstractItemModelTester
// ("qt.modeltest") fail the running test: in its default mode the tester would only print them.
// The process ends through _Exit with the tests' result, after `beforeExit` (may be null): a
// test may leave the shared sync engine and store workers winding down on their threads (the
// application stops them before it ends, ApplicationMain.h).
[[noreturn]] void runInterfaceTests(int argc, char** argv, void (*beforeExit)());
