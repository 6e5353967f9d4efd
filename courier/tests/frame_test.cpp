// courier's frame layer, one table of edge cases: each case writes a start
// record and frames, closes its side of the pipe and expects every frame that
// comes back and the exit status. Cases that need no command handler run
// through the courier program too.
#include <csignal>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "courier/tests/pipedriver.h"
#include "courier/tests/scripted.h"

namespace {

using namespace courier_test;

// A default Start is the record courier accepts, so a case overrides only what it tests. Members
// are filled by position, so their order is part of the table: {257, 300} changes only the first
// two.
struct Start {
  // The table has courier refuse a pair on either side of 256: {257, 300} must end with status 254
  // and a line naming 257, {200, 255} with status 253 and a line naming 255.
  int32_t a = kPtLibVersion, b = kPtLibVersion;
  uint32_t magic = kPtStartMagic;
  // RunCase resizes the built record to this many bytes. A case that shortens it must have empty
  // input, as in start_short, or the first input bytes would stand in for the cut ones.
  size_t size = kPtStartSize;
};

// What one frame from courier must be; a log line compares its level and text.
struct Out {
  uint32_t kind;
  int32_t result;
  uint32_t selector;
  std::string body;
  // Below zero means an ordinary frame, whose body is compared byte for byte. Zero or more makes
  // RunCase treat body as the text of a log line and check the level as well.
  int level = -1;
};
// A command that runs to its end is answered by one exit record carrying its result, so a case
// beginning with LL(3) expects X(0) first.
Out X(int32_t result) { return {kPtExitRecord, result, 0, "", -1}; }
// An aborted command gets this instead of an exit record; an abort frame that arrives between
// commands gets it too.
Out Ack() { return {kPtAbortAck, 0, 0, "", -1}; }
Out M(uint32_t sel, std::string body = "") { return {kPtMessage, 0, sel, std::move(body), -1}; }
// Stream data is expected back in pieces of at most 32768 bytes: the 100000 bytes of one case
// return as three full pieces, 98304 bytes, and a last one of 1696.
Out D(std::string body) { return {kPtStreamData, 0, 0, std::move(body), -1}; }
Out L(int level, std::string text) { return {kPtMessage, 0, "_lg_"_fc, std::move(text), level}; }

// The level travels as a single byte, not as a word. Without this command the table expects level
// 7 lines between the other frames; after LL(3) those lines are gone and only the answers remain
// to be listed.
std::string LL(int level) { return Cmd("_ll_"_fc, std::string(1, char(level))); }
// The table expects a command to see two words whatever is sent: {7, 9, 11} reads back as 7, 9,
// and a lone 4 as 4, 0, replacing both earlier words.
std::string Params(std::initializer_list<uint32_t> w) { return FrameBytes(kPtParams, 0, Words(w)); }
const std::string kStop = FrameBytes(kPtStop, 0);
const std::string kAbort = FrameBytes(kPtAbort, 0);
// Put last in an input, this shows whether courier is still serving: if it is, X(510) comes back;
// after a stop frame, a refused start record or a fatal exception nothing does.
const std::string kUnknown = Cmd("Zzzz"_fc);
const uint32_t kS = kScripted;

struct Case {
  const char* name;
  Start start;
  bool scripted;      // needs the scripted handler: in-process only
  bool abortEvent;    // the abort event is set before the start record
  // Written in one go straight after the start record, so courier may read many frames ahead of
  // the one it is handling.
  std::string input;
  // The complete output in order; a frame too many fails the case just as a missing one does.
  std::vector<Out> out;
  // The exit status of courier itself, separate from the results in exit records: a command ending
  // with 523 normally leaves it 0, while the exception case expects X(523) and then 246.
  int status;
};

std::string Big(size_t n, char c) { return std::string(n, c); }
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
// Lets a long run of equal frames stand beside single ones: 1500 equal log lines joined with six
// further frames make a list of 1506.
std::vector<Out> Join(std::initializer_list<std::vector<Out>> parts) {
  std::vector<Out> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::vector<Case>& Cases() {
  // Built on the first call, from inside a test, when the file's constants such as kStop and
  // kUnknown are already initialized. Both table tests then share the one list.
  static const std::vector<Case> cases = {
      {"start_256_256_then_stop", {}, false, false, kStop + kUnknown, {}, 0},
      {"start_wrong_magic", {256, 256, "RfIC"_fc}, false, false, kUnknown, {}, 255},
      {"start_short", {256, 256, kPtStartMagic, 35}, false, false, "", {}, 255},
      {"start_too_new", {257, 300}, false, false, kUnknown,
       {L(2, "main: courier loader (257) too new for qdslib (256)")}, 254},
      {"start_too_old", {200, 255}, false, false, kUnknown,
       {L(2, "main: courier loader (255) too old for qdslib (256)")}, 253},
      {"params_4_bytes", {}, true, false,
       LL(3) + FrameBytes(kPtParams, 0, Words({7})) + Cmd(kS) + Msg("Parm"_fc) + Msg("Quit"_fc, Words({0})),
       {X(0), M("Parm"_fc, Words({7, 0})), X(0)}, 0},
      {"params_12_bytes", {}, true, false,
       LL(3) + Params({7, 9, 11}) + Cmd(kS) + Msg("Parm"_fc) + Msg("Quit"_fc, Words({5})),
       {X(0), M("Parm"_fc, Words({7, 9})), X(5)}, 0},
      {"params_during_command_replace_both", {}, true, false,
       LL(3) + Params({7, 9}) + Cmd(kS) + Params({4}) + Msg("Parm"_fc) + Msg("Quit"_fc, Words({0})),
       {X(0), M("Parm"_fc, Words({4, 0})), X(0)}, 0},
      {"abort_idle", {}, false, false, LL(3) + kAbort + kUnknown, {X(0), Ack(), X(510)}, 0},
      {"abort_mid_command", {}, true, false,
       LL(3) + Cmd(kS) + Msg("Echo"_fc, "a") + kAbort + kUnknown,
       {X(0), M("Echo"_fc, "a"), Ack(), X(510)}, 0},
      {"abort_event_mid_command", {}, true, true,
       LL(3) + Cmd(kS) + Msg("Chka"_fc) + kUnknown, {X(0), Ack(), X(510)}, 0},
      {"abort_event_taken_once", {}, true, true,
       LL(3) + Cmd(kS) + Msg("Chka"_fc) + Cmd(kS) + Msg("Chka"_fc) + Msg("Quit"_fc, Words({0})),
       {X(0), Ack(), M("Aliv"_fc), X(0)}, 0},
      // The daemon sets the event and passes the frame on for each abort: one answer.
      {"abort_event_then_its_frame_answered_once", {}, true, true,
       LL(3) + Cmd(kS) + Msg("Chka"_fc) + kAbort + Cmd(kS) + Msg("Chka"_fc) + Msg("Quit"_fc, Words({0})),
       {X(0), Ack(), M("Aliv"_fc), X(0)}, 0},
      {"abort_frame_takes_its_event", {}, true, true,
       LL(3) + Cmd(kS) + Msg("Echo"_fc, "a") + kAbort + Cmd(kS) + Msg("Chka"_fc) + Msg("Quit"_fc, Words({0})),
       {X(0), M("Echo"_fc, "a"), Ack(), M("Aliv"_fc), X(0)}, 0},
      {"abort_frame_idle_takes_its_event", {}, true, true,
       LL(3) + kAbort + Cmd(kS) + Msg("Chka"_fc) + Msg("Quit"_fc, Words({0})),
       {X(0), Ack(), M("Aliv"_fc), X(0)}, 0},
      {"abort_event_idle_no_answer", {}, false, true, LL(3) + kUnknown, {X(0), X(510)}, 0},
      {"stop_idle", {}, false, false, LL(3) + kStop + kUnknown, {X(0)}, 0},
      {"stop_mid_command", {}, true, false, LL(3) + Cmd(kS) + kStop + kUnknown, {X(0)}, 0},
      {"pipe_closed_mid_command", {}, true, false, LL(3) + Cmd(kS) + Msg("Echo"_fc, "e"),
       {X(0), M("Echo"_fc, "e")}, 0},
      {"pipe_closed_idle", {}, false, false, LL(3), {X(0)}, 0},
      {"level_3_then_level_7_lines_gone", {}, true, false,
       LL(3) + Cmd(kS) + Msg("Long"_fc) + kUnknown,
       {X(0), L(3, "PtSend: cmd FFet/msg Long: byte count 1025 exceeds maximum of 1024"), X(523),
        X(510)}, 0},
      {"level_7_every_message_and_exit_logged", {}, true, false,
       Cmd(kS) + Msg("Echo"_fc, "hi") + Msg("Quit"_fc, Words({0})),
       {L(7, "PtWait: received msg Echo"), M("Echo"_fc, "hi"), L(7, "PtSend: sent msg Echo"),
        L(7, "PtWait: received msg Quit"), L(7, "PtExit: result 0"), X(0)}, 0},
      {"level_7_stream_data", {}, true, false,
       Cmd(kS) + FrameBytes(kPtStreamData, 0, "abc") + FrameBytes(kPtStreamData, 0, "") +
           Msg("Quit"_fc, Words({0})),
       {L(7, "PtData: received 3 bytes of stream data"), D("abc"),
        L(7, "PtData: received 0 bytes of stream data"), L(7, "PtWait: received msg Quit"),
        L(7, "PtExit: result 0"), X(0)}, 0},
      // Debug lines held past their limit go out whole and in order.
      {"level_7_lines_past_the_held_limit", {}, true, false,
       Cmd(kS) + Repeat(FrameBytes(kPtStreamData, 0, ""), 1500) + Msg("Echo"_fc, "e") + Msg("Quit"_fc, Words({0})),
       Join({std::vector<Out>(1500, L(7, "PtData: received 0 bytes of stream data")),
             {L(7, "PtWait: received msg Echo"), M("Echo"_fc, "e"), L(7, "PtSend: sent msg Echo"),
              L(7, "PtWait: received msg Quit"), L(7, "PtExit: result 0"), X(0)}}),
       0},
      // Frames read ahead in one piece, then a body partly read ahead and partly
      // read straight into its buffer, then frames read ahead again.
      {"stream_data_100000_after_frames_read_ahead", {}, true, false,
       LL(3) + Cmd(kS) + Repeat(Msg("Echo"_fc, Big(1024, 'e')), 9) +
           FrameBytes(kPtStreamData, 0, Big(100000, 's')) + Msg("Echo"_fc, "b") + Msg("Quit"_fc, Words({0})),
       Join({{X(0)}, std::vector<Out>(9, M("Echo"_fc, Big(1024, 'e'))),
             {D(Big(32768, 's')), D(Big(32768, 's')), D(Big(32768, 's')), D(Big(1696, 's')), M("Echo"_fc, "b"),
              X(0)}}),
       0},
      {"stream_data_cut_by_message", {}, true, false,
       LL(3) + Cmd(kS) + FrameBytes(kPtStreamData, 0, "ab") + FrameBytes(kPtStreamData, 0, "cd") +
           Msg("Echo"_fc, "m") + Msg("Quit"_fc, Words({0})),
       {X(0), D("ab"), D("cd"), M("Echo"_fc, "m"), X(0)}, 0},
      {"ak_message_dropped", {}, true, false,
       LL(3) + Cmd(kS) + Msg("_ak_"_fc, "zz") + Msg("Echo"_fc, "a") + Msg("Quit"_fc, Words({0})),
       {X(0), M("Echo"_fc, "a"), X(0)}, 0},
      {"ll_message_inside_command", {}, true, false,
       Cmd(kS) + Msg("_ll_"_fc, std::string(1, '\3')) + Msg("Quit"_fc, Words({0})), {X(0)}, 0},
      {"log_text_1019_sent", {}, true, false,
       LL(3) + Cmd(kS) + Msg("Logn"_fc, Words({1019})) + Msg("Quit"_fc, Words({0})),
       {X(0), L(3, Big(1019, 'x')), M("Logd"_fc), X(0)}, 0},
      {"services_text_2000_cut_to_1019", {}, true, false,
       LL(3) + Cmd(kS) + Msg("Svcl"_fc, Words({2000})) + Msg("Quit"_fc, Words({0})),
       {X(0), L(3, Big(1019, 'y')), M("Logd"_fc), X(0)}, 0},
      {"log_text_1020_ends_523", {}, true, false,
       LL(3) + Cmd(kS) + Msg("Logn"_fc, Words({1020})) + kUnknown,
       {X(0), L(3, "PtSend: cmd FFet/msg _lg_: byte count 1025 exceeds maximum of 1024"), X(523),
        X(510)}, 0},
      {"command_body_41_ends_523_next_runs", {}, false, false,
       LL(3) + Cmd("Zzzz"_fc, Big(41, 'b')) + kUnknown,
       {X(0), L(3, "PtServe: cmd Zzzz: byte count 41 exceeds maximum of 40"), X(523), X(510)}, 0},
      {"command_body_40_accepted", {}, false, false, LL(3) + Cmd("Zzzz"_fc, Big(40, 'b')) + kUnknown,
       {X(0), X(510), X(510)}, 0},
      {"message_1025_ends_523_next_runs", {}, true, false,
       LL(3) + Cmd(kS) + Msg("Echo"_fc, Big(1025, 'm')) + kUnknown,
       {X(0), L(3, "PtData: cmd FFet/msg Echo: byte count 1025 exceeds maximum of 1024"), X(523),
        X(510)}, 0},
      {"message_1024_accepted", {}, true, false,
       LL(3) + Cmd(kS) + Msg("Echo"_fc, Big(1024, 'm')) + Msg("Quit"_fc, Words({0})),
       {X(0), M("Echo"_fc, Big(1024, 'm')), X(0)}, 0},
      {"frames_idle_skipped_with_body", {}, false, false,
       LL(3) + Msg("Echo"_fc, "abc") + FrameBytes(kPtStreamData, 0, "xyz") + FrameBytes(6, 0, "q") +
           FrameBytes(1000, 0, "qq") + FrameBytes(0, 0, "r") + kUnknown,
       {X(0), X(510)}, 0},
      {"odd_kinds_in_command_skipped", {}, true, false,
       LL(3) + Cmd(kS) + FrameBytes(kPtCommand, "Zzzz"_fc, "c") + FrameBytes(7, 0, "d") +
           Msg("Echo"_fc, "e") + Msg("Quit"_fc, Words({0})),
       {X(0), M("Echo"_fc, "e"), X(0)}, 0},
      {"unknown_command_510", {}, false, false, kUnknown, {L(7, "PtExit: result 510"), X(510)}, 0},
      {"unknown_message_511", {}, true, false, LL(3) + Cmd(kS) + Msg("Huh?"_fc), {X(0), X(511)}, 0},
      {"handler_returns_523", {}, true, false, LL(3) + Cmd(kS) + Msg("Ret!"_fc) + kUnknown,
       {X(0), X(523), X(510)}, 0},
      {"debug_command_0", {}, false, false, LL(3) + Cmd("_db_"_fc) + kUnknown, {X(0), X(0), X(510)}, 0},
      {"exception_ends_process_246", {}, true, false, LL(3) + Cmd(kS) + Msg("Thro"_fc) + kUnknown,
       {X(0), L(2, "main: transaction terminated by QDS exception"), X(523)}, 246},
  };
  return cases;
}

std::string Describe(const Frame& f) {
  std::string s = "kind " + std::to_string(f.kind) + " result " + std::to_string(f.result) + " sel '" +
                  Sel(f.selector) + "' ";
  // Log text is cut to 80 characters and other bodies are given only as a byte count, since a body
  // can be tens of thousands of bytes long.
  if (f.selector == "_lg_"_fc) return s + "log " + std::to_string(f.LogLevel()) + " \"" + f.LogText().substr(0, 80) + "\"";
  return s + "count " + std::to_string(f.body.size());
}

void RunCase(const Case& c, PipeDriver& d) {
  // An ASSERT below returns from RunCase only, and the caller goes on to the next case, so each
  // failure has to carry its case name.
  SCOPED_TRACE(c.name);
  // Set before a byte is written, the event is certain to be there when the command looks for it;
  // setting it later would race with courier.
  if (c.abortEvent) d.Abort();
  std::string start = StartRecord(d.AbortFd(), c.start.a, c.start.b, c.start.magic);
  start.resize(c.start.size);
  ASSERT_TRUE(d.Write(start + c.input));
  // Many inputs have no stop frame. The end of input is what lets courier finish them, and so lets
  // the read loop below come to an end.
  d.CloseWrite();
  std::vector<Frame> got;
  while (std::optional<Frame> f = d.Read()) got.push_back(*f);
  // Runs to the longer of the two lists, and the two ASSERTs then guard both index operations.
  // With two frames received and three expected, i = 2 reports "missing" before got[2] is touched.
  for (size_t i = 0; i < std::max(got.size(), c.out.size()); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    ASSERT_LT(i, got.size()) << "missing";
    ASSERT_LT(i, c.out.size()) << "unexpected " << Describe(got[i]);
    const Frame& f = got[i];
    const Out& o = c.out[i];
    EXPECT_EQ(f.kind, o.kind) << Describe(f);
    EXPECT_EQ(f.result, o.result) << Describe(f);
    EXPECT_EQ(f.selector, o.selector) << Describe(f);
    if (o.level >= 0) {
      EXPECT_EQ(f.LogLevel(), o.level);
      EXPECT_EQ(f.LogText(), o.body);
      // A log body is its text plus five bytes. That is why 1019 characters are the longest line,
      // filling the 1024-byte limit exactly, and why 1020 characters give the 1025 named in the
      // log_text_1020 case.
      EXPECT_EQ(f.body.size(), o.body.size() + 5);
      EXPECT_EQ(f.body.substr(2, 2), std::string(2, '\0'));
    } else {
      EXPECT_EQ(f.body, o.body) << Describe(f);
    }
  }
  // For a wrong magic or a short start record no frame comes back at all, so this status is the
  // only evidence that courier refused it.
  EXPECT_EQ(d.Wait(), c.status);
}

TEST(FrameTable, InProcess) {
  // Set up before the first courier starts and kept until the last case is done, because the
  // scripted cases depend on it.
  ScriptedCommand scripted;
  for (const Case& c : Cases()) {
    // A driver serves one case only: RunCase closes its write side and waits for the exit status.
    PipeDriver d;
    ASSERT_TRUE(d.StartInProcess());
    RunCase(c, d);
  }
}

TEST(FrameTable, ThroughTheProgram) {
  TempFolder base;
  // The program needs a real state folder on its command line; with a bad one it ends with status
  // 2 before it reads a frame.
  const std::string state = MakeClientState(base.path(), {});
  for (const Case& c : Cases()) {
    // The scripted handler exists only in the test process, so a child courier could not run these
    // cases.
    if (c.scripted) continue;
    PipeDriver d;
    ASSERT_TRUE(d.StartChild({state}));
    RunCase(c, d);
  }
}

// A destructor that logs through the services' sink while the broken pipe unwinds
// the command: the line is dropped and courier ends as for any broken pipe.
TEST(FrameLog, ServicesLineInADestructorAfterThePipeBrokeEndsQuietly) {
  // Courier runs inside the test process here, and by default a write to the broken pipe would
  // kill the whole test. Ignored, the signal turns into a failed write that courier can handle.
  // The setting holds for the process and is not restored.
  std::signal(SIGPIPE, SIG_IGN);
  ScriptedCommand scripted;
  PipeDriver d;
  ASSERT_TRUE(d.StartInProcess());
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.Write(LL(3) + Cmd(kS) + Msg("Dtor"_fc)));
  // The first exit record answers LL(3), not the scripted command, which is still running.
  std::optional<Frame> f = d.Read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, kPtExitRecord);
  // Waiting for this message proves the command is under way, so the close below breaks the pipe
  // in the middle of it and not during startup.
  f = d.Read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->selector, "Tick"_fc);
  d.Close();
  EXPECT_EQ(d.Wait(), 0);
}

// A log line from another thread (the services' hook) is a whole frame between
// the main thread's frames, and one too long is cut to fit.
TEST(FrameLog, OtherThreadLineIsWholeAndCut) {
  ScriptedCommand scripted;
  PipeDriver d;
  ASSERT_TRUE(d.StartInProcess());
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.Write(LL(3) + Cmd(kS)));
  // Once LL(3) is answered, courier is up and its level 7 lines are off, so the next frames can
  // only be the two lines logged by the other thread.
  std::optional<Frame> f = d.Read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, kPtExitRecord);
  std::thread other([] {
    PtLogText(3, std::string(2000, 'y').c_str());
    // The percent sign checks that text is sent as it stands: taken as a printf format, "% s"
    // would be read as a conversion.
    PtLogText(3, "100% sure");
  });
  other.join();
  // Read before any more input is written, so the lines must get out while the command is still
  // waiting for its next message.
  f = d.Read();
  ASSERT_TRUE(f);
  // A line that is too long is cut here, 2000 characters to 1019, whereas the table expects the
  // handler's own 1020-character line to end its command with 523.
  EXPECT_EQ(f->LogText(), std::string(1019, 'y'));
  f = d.Read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->LogText(), "100% sure");
  // The command must still answer normally after the other thread's lines, which shows they left
  // the frame stream intact.
  ASSERT_TRUE(d.Write(Msg("Quit"_fc, Words({0}))));
  f = d.Read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, kPtExitRecord);
  d.CloseWrite();
  EXPECT_EQ(d.Wait(), 0);
}

// Debug lines held for the next frame go out, in order, before a read that
// waits: each step's lines arrive before the next input is written.
TEST(FrameLog, DebugLinesArriveBeforeTheNextRead) {
  ScriptedCommand scripted;
  PipeDriver d;
  ASSERT_TRUE(d.StartInProcess());
  ASSERT_TRUE(d.Start());
  // No step lowers the log level, so the level 7 lines are part of what each one expects.
  struct Step {
    std::string input;
    std::vector<Out> out;
  } steps[] = {
      {Cmd(kS) + Msg("Echo"_fc, "a"), {L(7, "PtWait: received msg Echo"), M("Echo"_fc, "a"), L(7, "PtSend: sent msg Echo")}},
      {FrameBytes(kPtStreamData, 0, ""), {L(7, "PtData: received 0 bytes of stream data")}},
      {FrameBytes(kPtStreamData, 0, "abc"), {L(7, "PtData: received 3 bytes of stream data"), D("abc")}},
      {Msg("Quit"_fc, Words({0})), {L(7, "PtWait: received msg Quit"), L(7, "PtExit: result 0"), X(0)}},
  };
  // Writing all steps at once would hide a late line, because later frames would push it out. In
  // the first step the "sent msg Echo" line follows the last message, and in the second the log
  // line is the only output, so only the flush before a waiting read can deliver them.
  for (const Step& step : steps) {
    ASSERT_TRUE(d.Write(step.input));
    for (const Out& o : step.out) {
      std::optional<Frame> f = d.Read();
      ASSERT_TRUE(f) << "missing: " << o.body;
      EXPECT_EQ(f->kind, o.kind);
      EXPECT_EQ(f->selector, o.selector);
      EXPECT_EQ(o.level >= 0 ? f->LogText() : f->body, o.body);
    }
  }
  d.CloseWrite();
  EXPECT_EQ(d.Wait(), 0);
}

// The command line: a state folder that is not one ends before reading anything.
TEST(FrameProgram, BadStateFolderIsAUsageError) {
  TempFolder base;
  PipeDriver d;
  // Nothing creates this folder, and the test neither writes a start record nor closes the pipe,
  // so a courier that read its input first would not reach the expected status 2.
  ASSERT_TRUE(d.StartChild({base.path() + "/none"}));
  EXPECT_EQ(d.Wait(), 2);
}

}  // namespace
