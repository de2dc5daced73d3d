// Statement forms: which handler each form calls with what, and which texts are refused.
#include <gtest/gtest.h>

#include "measuring/control/tests/session_fake.h"

namespace parser_test {

namespace {

// One statement typed into a session and the handler calls it must produce.
struct Form {
  const char* line;                // typed, followed by LF
  std::vector<std::string> calls;  // in order; empty with error = refused
  bool error = false;              // "syntax error" reported
};

// The same Dispatch test runs over both the accepted and the refused tables.
class Forms : public ::testing::TestWithParam<Form> {};

// The line is run through a fake session; the recorded handler calls must match in order, and
// "{2:syntax error}" must appear in the output exactly when the form is marked as an error.
TEST_P(Forms, Dispatch) {
  const Form& f = GetParam();
  SessionRun run(std::string(f.line) + "\n");
  run.Go();
  EXPECT_EQ(run.handlers.calls, f.calls) << f.line;
  EXPECT_EQ(run.io.out.find("{2:syntax error}") != std::string::npos, f.error) << run.io.out;
}

// Keywords match case-insensitively (NORMALMODE gives normalmode), some keywords are accepted in
// short forms (rec) and quoted names lose their quotes; an interface prefix turns into a bit set:
// n0 is 1, n1 2, n2 4, so "n0 n1" gives if=3 and "n0,n2" gives if=5.
INSTANTIATE_TEST_SUITE_P(
    Accepted, Forms,
    ::testing::Values(
        Form{"stop", {"Control(stop)"}}, Form{"start", {"Control(start)"}},
        Form{"continue", {"Control(continue)"}}, Form{"service", {"Control(service)"}},
        Form{"reset", {"Control(reset)"}}, Form{"acknowledge", {"Control(acknowledge)"}},
        Form{"schedulemode", {"Control(schedulemode)"}}, Form{"NORMALMODE", {"Control(normalmode)"}},
        Form{"save day", {"ParameterSet(save,day)"}}, Form{"save2 \"my set\"", {"ParameterSet(save2,my set)"}},
        Form{"rec day", {"ParameterSet(recall,day)"}}, Form{"delete 'x'", {"ParameterSet(delete,x)"}},
        Form{"create ex1", {"Exception(create,ex1)"}}, Form{"rename ex1", {"Exception(rename,ex1)"}},
        Form{"erase ex1", {"Exception(erase,ex1)"}},
        Form{"height velocity,direction", {"Select(height)", "Select(velocity)", "Select(direction)"}},
        Form{"catalog", {"Select(catalog)"}}, Form{"ports status variables exceptions",
             {"Select(ports)", "Select(status)", "Select(variables)", "Select(exceptions)"}},
        Form{"radial component vectorial", {"Select(radial)", "Select(vectorial)"}},
        Form{"signal noise ratio", {"Select(signal noise ratio)"}},
        Form{"signal, sigma", {"Select(signal noise ratio)", "Select(sigma)"}},
        Form{"instantaneous height", {"Select(307)"}},
        Form{"inst radial component", {"Select(311)"}},
        Form{"inst timeseries, inst signal noise ratio", {"Select(310)", "Select(315)"}},
        Form{"end", {"Select(0,end)"}},
        Form{"end: height power", {"Select(height,end)", "Select(power,end)"}},
        Form{"min=30", {"Value(minheight,30)"}},
        Form{"min = -30, max = +500 step=10", {"Value(minheight,-30)", "Value(maxheight,500)", "Value(step,10)"}},
        Form{"heartbeat = 600", {"Value(heartbeat,600)"}},
        Form{"range = center auto", {"Range(center,auto)"}},
        Form{"range = lower", {"Range(lower)"}}, Form{"range = auto", {"Range(-,auto)"}},
        Form{"vol = 2000 auto", {"Volume(2000,auto)"}}, Form{"vol = auto", {"Volume(-,auto)"}},
        Form{"dcscheme = t7388", {"DcScheme(t7388)"}},
        Form{"transmitfrequ = 1500 1600 1700, min = 20",
             {"FrequencyAdd(1500)", "FrequencyAdd(1600)", "FrequencyAdd(1700)",
              "FrequenciesApply(1500 1600 1700)", "Value(minheight,20)"}},
        Form{"synchronize", {"Synchronize(-)"}}, Form{"sync = center", {"Synchronize(center)"}},
        Form{"label = ABC", {"Text(label,ABC)"}}, Form{"prompt = \"Z> \"", {"Text(prompt,Z> )"}},
        Form{"defparam = day", {"Text(defparam,day)"}},
        Form{"a1 a2,a3: vol = 100", {"Volume(100,ant=7)"}},
        Form{"ar u: height", {"Select(height,ant=32,comp=1)"}},
        Form{"a1: basis", {"Basis(ant=1)"}},
        Form{"a1: end", {"Select(0,ant=1,end)"}},
        Form{"a1: end: height", {"Select(height,ant=1,end)"}},
        Form{"n0 n1: set = 1:10 20", {"LevelAdd(1:10)", "LevelAdd(20:20)", "LevelsApply(fe0710,if=3)"}},
        Form{"n1: set = 1, timezone = MEZ", {"LevelAdd(1:1)", "LevelsApply(020000,if=2)", "TimeZone(MEZ,if=2)"}},
        Form{"n0: timezone = UTC -90", {"TimeZone(UTC,-90,if=1)"}},
        Form{"n2: portnr = 55012 auto", {"PortNumber(55012,auto,if=4)"}},
        Form{"n0,n2: height", {"Select(height,if=5)"}},
        Form{"n0: end", {"Select(0,if=1,end)"}},
        Form{"n1: a1 w: spectra", {"Select(spectra,if=2,ant=1,comp=4)"}},
        Form{"n1: a1: basis", {"Basis(if=2,ant=1)"}},
        Form{"n1: a1: end: power", {"Select(power,if=2,ant=1,end)"}},
        Form{"# only a comment", {}},
        Form{"stop;;start", {"Control(stop)", "Control(start)"}}));

// Unknown words, some short forms (s, serv, ack), missing values, trailing commas and prefixes on
// statements that do not take them (a1 with set, n0 with min) are all refused before any handler
// runs.
INSTANTIATE_TEST_SUITE_P(
    Refused, Forms,
    ::testing::Values(
        Form{"restart", {}, true}, Form{"s", {}, true}, Form{"serv", {}, true},
        Form{"ack", {}, true}, Form{"stop now", {}, true}, Form{"save", {}, true},
        Form{"save stop", {}, true}, Form{"min 30", {}, true}, Form{"min =", {}, true},
        Form{"min = - x", {}, true}, Form{"timeseries", {}, true},
        Form{"instantaneous velocity", {}, true}, Form{"signal noise", {}, true},
        Form{"range = 3", {}, true}, Form{"dcscheme = t7", {}, true},
        Form{"a1: set = 1", {}, true}, Form{"n0: min = 3", {}, true},
        Form{"n0: a1: min = 3", {}, true}, Form{"n0: a1: set = 1", {}, true},
        Form{"set = 1", {}, true}, Form{"n0 a1: height", {}, true},
        Form{"n0:hieght", {}, true}, Form{"height,", {}, true}, Form{"min = 1,", {}, true},
        Form{"transmitfrequ =", {}, true}, Form{"n0: timezone = CET", {}, true},
        Form{"sync = upper", {}, true}, Form{"1.5", {}, true}, Form{".", {}, true},
        Form{"n0: set = 1:", {}, true}));

// A list item that a handler refuses discards the rest of the statement.
TEST(Parser, RefusedItemStopsTheStatement) {
  // The fake refuses LevelAdd, so only the first item is called; 99 and 3 are never added and
  // LevelsApply is never reached.
  SessionRun run("n0: set = 1 99 3\n");
  run.handlers.on_call = [](const std::string&) {};
  run.handlers.refuse = {"LevelAdd"};
  run.Go();
  EXPECT_EQ(run.handlers.calls, (std::vector<std::string>{"LevelAdd(1:1)"}));
}

// Handlers run only in the execution pass: a statement that turns out wrong calls none,
// even when its first items were complete.
TEST(Parser, NoHandlerBeforeTheStatementIsComplete) {
  // height and power are complete selectors, but x makes the statement wrong, so neither is
  // selected.
  SessionRun run("height power x\n");
  run.Go();
  EXPECT_TRUE(run.handlers.calls.empty());
}

// The session never waits for a keystroke while holding the output lock, and every lock
// is given back (checked by the fake on every read and at the end).
TEST(Parser, LockReleasedWhileWaiting) {
  // Four calls come from two LevelAdd, one LevelsApply and one save; min=1e999 adds none.
  SessionRun run("n0 n1: set = 1:10 20; save 'x'; min=1e999\n");
  run.Go();
  EXPECT_EQ(run.handlers.calls.size(), 4u);
}

}  // namespace

}  // namespace parser_test
