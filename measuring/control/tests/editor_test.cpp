// The input editor and session loop over a scripted client: keystrokes in, exact bytes out.
#include <gtest/gtest.h>

#include "measuring/control/tests/session_fake.h"

namespace editor_test {

using namespace std::string_literals;

namespace {

// One scripted session: the keystrokes sent, the exact bytes expected after the banner, and the
// handler calls in order as strings such as "Value(minheight,30)".
struct Case {
  const char* name;
  std::string input;
  std::string output;  // after the banner
  std::vector<std::string> calls;
};

// Each expected transcript begins with this prompt, and every error is followed by a fresh prompt
// and the text kept for correction.
const std::string P = "\r\n> ";  // a fresh prompt

class EditorCases : public ::testing::TestWithParam<Case> {};

// Runs the whole script to the end of input, then compares both the echoed bytes and the handler
// calls.
TEST_P(EditorCases, Transcript) {
  const Case& c = GetParam();
  SessionRun run(c.input);
  run.Go();
  EXPECT_EQ(run.Out(), c.output);
  EXPECT_EQ(run.handlers.calls, c.calls);
}

// In the expected output, "\b \b" is the echo that erases one character, "{n:text}" is how the
// fake shows a message of level n, and "^A" is how a control character is shown. Errors keep the
// statement up to its last valid point for retyping. ^D ends the session at once with "\r".
INSTANTIATE_TEST_SUITE_P(
    Keystrokes, EditorCases,
    ::testing::Values(
        Case{"EmptySession", "", P, {}},
        Case{"EmptyLineGivesNewPrompt", "\n", P + "\r\n" + P, {}},
        Case{"MinheightAbbreviated", "min=30\n", P + "min=30\r\n" + P, {"Value(minheight,30)"}},
        Case{"CrLfLineEnd", "stop\r\n", P + "stop\r\n" + P, {"Control(stop)"}},
        Case{"NulFromTheLinkIgnored", "st\0op\0\n\0"s, P + "stop\r\n" + P, {"Control(stop)"}},
        Case{"TwoStatementsOnOneLine", "stop;start\n", P + "stop;start\r\n" + P,
             {"Control(stop)", "Control(start)"}},
        Case{"MisspeltWordCutBack", "n0:hieght\n",
             P + "n0:hieght\r\n\r{2:syntax error}" + P + "n0:", {}},
        Case{"BackspaceReparses", "vol\bl = 5\n", P + "vol\b \bl = 5\r\n" + P, {"Volume(5)"}},
        Case{"DelErasesToo", "stopx\x7f\n", P + "stopx\b \b\r\n" + P, {"Control(stop)"}},
        Case{"BackspaceNeverBeforeStatement", "\b\bstop\n", P + "stop\r\n" + P, {"Control(stop)"}},
        Case{"CtrlUErasesStatement", "abc\x15stop\n", P + "abc\b \b\b \b\b \bstop\r\n" + P,
             {"Control(stop)"}},
        Case{"CtrlWErasesBlanksThenWord", "save abc \x17" "qq\n",
             P + "save abc \b \b\b \b\b \b\b \bqq\r\n" + P, {"ParameterSet(save,qq)"}},
        Case{"ControlCharShownAndErasedTwice", "save 'a\x01\b'\n",
             P + "save 'a^A\b \b\b \b'\r\n" + P, {"ParameterSet(save,a)"}},
        Case{"ControlCharIsSyntaxErrorAtOnce", "stop\x01",
             P + "stop^A\r\r\n{2:syntax error}" + P + "stop", {}},
        Case{"CtrlRRedisplays", "st\x12op\n", P + "st" + P + "stop\r\n" + P, {"Control(stop)"}},
        Case{"CtrlDEndsSession", "sto\x04stop\n", P + "sto\r", {}},
        Case{"CommentEndsStatement", "stop # start\n", P + "stop # start\r\n" + P,
             {"Control(stop)"}},
        Case{"CommentOnlyLine", "#start\n", P + "#start\r\n" + P, {}},
        Case{"MissingQuote", "save 'abc\n",
             P + "save 'abc\r\n\r{2:quotes (') missing}" + P + "save ", {}},
        Case{"MissingDoubleQuoteBeforeComment", "save \"a#",
             P + "save \"a#\r\r\n{2:quotes (\") missing}" + P + "save ", {}},
        Case{"EscapedQuoteInsideString", "save 'a\\'b'\n", P + "save 'a\\\b'b'\r\n" + P,
             {"ParameterSet(save,a'b)"}},
        Case{"NumberOverflow", "min=1e999\n",
             P + "min=1e999\r\n\r{2:number overflow}" + P + "min=", {}},
        Case{"MissingNameKeepsLine", "save\n", P + "save\r\n\r{2:syntax error}" + P + "save", {}},
        Case{"ErrorThenCorrection", "min 30\n=30\n",
             P + "min 30\r\n\r{2:syntax error}" + P + "min =30\r\n" + P, {"Value(minheight,30)"}},
        Case{"RestartKeywordHasNoForm", "restart\n", P + "restart\r\n\r{2:syntax error}" + P, {}}));

// consumed_at records how many input bytes had been read when each statement ran: 5 after "stop;"
// and 11 after the newline of "stop;start\n".
TEST(Editor, StatementRunsWhenItsSemicolonIsTyped) {
  SessionRun run("stop;start\n");
  run.Go();
  ASSERT_EQ(run.handlers.consumed_at.size(), 2u);
  EXPECT_EQ(run.handlers.consumed_at[0], 5u);   // "stop;"
  EXPECT_EQ(run.handlers.consumed_at[1], 11u);  // the whole line
}

TEST(Editor, MessageBetweenKeystrokesRedisplaysLine) {
  SessionRun run("stop;mi\nn=1\n");
  // The handler sends a level-0 message while stop runs, that is, between two keystrokes.
  run.handlers.on_call = [&](const std::string& call) {
    if (call == "Control(stop)") run.io.Message(0, "stopped");
  };
  run.Go();
  // The message starts on a new line; the next keystroke brings back prompt and line.
  // "mi" is already minheight; its line end is too early, the text stays for correction.
  EXPECT_EQ(run.Out(), P + "stop;\r\n{0:stopped}" + P + "[ stop; ] ... m" + "i\r\n\r{2:syntax error}" +
                           P + "[ stop; ] ... mi" + "n=1\r\n" + P);
  EXPECT_EQ(run.handlers.calls, (std::vector<std::string>{"Control(stop)", "Value(minheight,1)"}));
}

// A refused statement is not dropped: it comes back on a fresh prompt for editing.
TEST(Editor, RefusingHandlerCutsBackAndRedisplays) {
  SessionRun run("min=30\n");
  run.handlers.refuse = {"Value"};
  run.Go();
  EXPECT_EQ(run.handlers.calls, (std::vector<std::string>{"Value(minheight,30)"}));
  EXPECT_EQ(run.Out(), P + "min=30\r\n" + P + "min=30");
}

TEST(Editor, RefusedStatementEndedBySemicolonWaitsForCorrection) {
  SessionRun run("stop;\b;start\n");
  run.handlers.refuse = {"Control"};
  run.Go();
  // Refused at its ';': the ';' goes and the user types on ("sto;" is stop again).
  EXPECT_EQ(run.handlers.calls, (std::vector<std::string>{"Control(stop)", "Control(stop)"}));
  // After the first refusal "stop" stays and the backspace erases it to "sto". Because ";" is
  // typed again, stop runs a second time and is refused. Then "stostart" is a syntax error at the
  // newline.
  EXPECT_EQ(run.Out(), P + "stop;" + P + "stop" + "\b \b" + ";" + P + "sto" + "start\r\n\r{2:syntax error}" + P);
}

TEST(Editor, LineTooLong) {
  // That is 5 + 493 + 2 = 500 characters before the newline. The editor stores 499, so "y" is
  // echoed before the error and "z" is lost.
  std::string input = "save " + std::string(493, 'x') + "yz\n";
  SessionRun run(input);
  run.Go();
  const std::string out = run.Out();
  EXPECT_NE(out.find("y\r\r\n{2:line too long}"), std::string::npos) << out;
  // The 499 stored characters made a complete statement.
  ASSERT_EQ(run.handlers.calls.size(), 1u);
  EXPECT_EQ(run.handlers.calls[0], "ParameterSet(save," + std::string(493, 'x') + "y)");
}

TEST(Editor, LostClientAfterBackslashEndsLikeCtrlD) {
  SessionRun run("stop\\");
  run.Go();
  // The backslash is echoed, erased with a backspace, and the session then ends with "\r" as ^D
  // does, without running stop.
  EXPECT_EQ(run.Out(), P + "stop\\\b\r");
  EXPECT_TRUE(run.handlers.calls.empty());
}

}  // namespace

}  // namespace editor_test
