// The privacy list and read-only mode on real folders: a command of the tests'
// own loads the list, then answers the refusal tests for the paths it is sent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "courier/privacy.h"
#include "courier/tests/pipedriver.h"
#include "courier/tests/scripted.h"
#include "hostio/fileloc.h"
#include "hostio/folderloc.h"
#include "hostio/pcstring.h"
#include "hostio/windisk.h"
#include "windows/winsys.h"

namespace {

using namespace courier_test;
using hostio::TPCFileLoc;
using hostio::TPCFolderLoc;
using hostio::TPCString;
using hostio::TWinDisk;

// The test command: answers 'Load' with PvLoad's result, then for each message
// (a UTF-16 path, or none) sends back the answer as one word: 'Path', 'Volu',
// 'Fold', 'File' the refusal tests, 'Walk' the clear walk callback, 'RdOn' the
// read-only flag; 'Quit' ends the command.
void PrivacyHandler(uint32_t, const uint8_t*) {
  // The load result is sent even when it is not 0, and the loop still runs, so a test can put
  // questions to a list that failed to load.
  const int32_t load = PvLoad();
  PtSend("Load"_fc, &load, 4);
  std::string streamed;  // a path too long for a message comes as stream data
  for (;;) {
    uint32_t sel = 0;
    int32_t count = 0;
    const uint8_t* body = nullptr;
    // A positive return is the number of stream bytes waiting. PtReadData may give fewer, so the
    // buffer is cut to what arrived, and pieces add up until a message comes.
    if (const int32_t stream = PtWait(&sel, &count, &body); stream > 0) {
      std::string more(static_cast<size_t>(stream), '\0');
      more.resize(size_t(PtReadData(more.data(), stream)));
      streamed += more;
      continue;
    }
    // A message with a body is its own path; one without takes the bytes collected from the
    // stream. Clearing them afterwards keeps a long path from answering for the next empty
    // message.
    const std::string bytes = count ? std::string(reinterpret_cast<const char*>(body), size_t(count)) : streamed;
    streamed.clear();
    // Two bytes make one UTF-16 unit, and an odd last byte is dropped. Copying into the string
    // avoids reading 16-bit units from an unaligned body.
    std::u16string text(bytes.size() / 2, u'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * 2);
    const TPCString path(text.c_str());
    int32_t answer = 0;
    switch (sel) {
      case "Path"_fc:
        answer = PvPathRefused(&path);
        break;
      case "Volu"_fc: {
        TWinDisk volume;
        // An error from Set is sent back in place of the refusal answer, so a test expecting 0 or
        // 1 also checks that the volume was found.
        answer = volume.Set(&path);
        if (!answer) answer = PvVolumeRefused(&volume);
        break;
      }
      case "Fold"_fc: {
        TPCFolderLoc folder;
        folder.SetPath(&path);
        answer = PvFolderRefused(&folder);
        break;
      }
      case "File"_fc: {
        TPCFileLoc file;
        file.SetPath(&path);
        answer = PvFileRefused(&file);
        break;
      }
      case "Walk"_fc:
        answer = PvClearWalk(&path, nullptr);
        break;
      case "RdOn"_fc:
        answer = PvReadOnly();
        break;
      case "Quit"_fc:
        // No break follows: the case relies on PtExit not returning. End() waits for this exit
        // record and its result of 0.
        PtExit(0);
      default:
        PtExit(kPtBadMessage);
    }
    // The reply repeats the selector of the question, which Ask compares to be sure that it holds
    // the matching answer.
    PtSend(sel, &answer, 4);
  }
}

std::string Utf16(const std::u16string& s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2); }

// Maps three folders under a temporary one as the drives C:, D: and W:, and runs PrivacyHandler as
// a command behind a PipeDriver. The list and settings files must be in place before Begin,
// because the handler loads them first; then come any number of Ask calls, and End.
class PrivacyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = PtSetHandler(kScripted, PrivacyHandler);
    c_ = base_.path() + "/c";
    dd_ = base_.path() + "/d";
    windows_ = base_.path() + "/windows";
    // Parents come before children because mkdir makes one level at a time. PrivateX and Database
    // begin with the names of listed folders, so a plain comparison of prefixes would wrongly
    // refuse them.
    for (const std::string& f : {c_, dd_, windows_, c_ + "/Private", c_ + "/Private/Sub", c_ + "/pub",
                                 c_ + "/PrivateX", dd_ + "/Data", dd_ + "/Database"})
      ASSERT_EQ(mkdir(f.c_str(), 0755), 0) << f;
    // The target is relative to the link's own folder, so C:\pub\lnk leads to C:\Private, and only
    // following the link shows that it is listed.
    ASSERT_EQ(symlink("../Private", (c_ + "/pub/lnk").c_str()), 0);
    WinSetStateFolder("");
    WinDrivesClear();
    for (const auto& [root, folder] : std::vector<std::pair<std::u16string, std::string>>{
             {u"C:", c_}, {u"D:", dd_}, {u"W:", windows_}}) {
      WinDrive d;
      d.root = root;
      d.folder = folder;
      ASSERT_TRUE(WinMapDrive(d));
    }
    // The Windows folder becomes W:, which maps to windows_, the folder where List writes its
    // files.
    WinSetFolders(u"W:", nullptr, nullptr);
    PvSetSettingsFile("");
  }
  // The handler, drives and folders are shared by the whole process, so they are put back for the
  // tests that run afterwards.
  void TearDown() override {
    PtSetHandler(kScripted, old_);
    PvSetSettingsFile("");
    WinDrivesClear();
    WinSetFolders(u"C:\\WINDOWS", nullptr, nullptr);
  }

  void List(const std::string& bytes, const char* name = "kstclient.dat") {
    // The temporary stream closes at the end of the statement, so the file is complete before
    // Begin loads it.
    std::ofstream(windows_ + "/" + name, std::ios::binary) << bytes;
  }

  // Starts the test command with the parameters given; answers PvLoad's result.
  int32_t Begin(uint32_t readOnly, uint32_t privacy) {
    // A new driver for each start also means new logs, so a line logged in one case cannot satisfy
    // a check in the next.
    d_ = std::make_unique<PipeDriver>();
    EXPECT_TRUE(d_->StartInProcess());
    EXPECT_TRUE(d_->Start());
    // The parameters go ahead of the scripted command because its load takes them as they stand at
    // that moment.
    EXPECT_TRUE(d_->Write(FrameBytes(kPtCommand, "_ll_"_fc, "\3") + FrameBytes(kPtParams, 0, Words({readOnly, privacy})) +
                         FrameBytes(kPtCommand, kScripted)));
    // Two replies are due, in this order: the exit record of the first command, then the handler's
    // 'Load' message.
    std::optional<Frame> f = d_->ReadReply();
    EXPECT_TRUE(f && f->kind == kPtExitRecord);
    f = d_->ReadReply();
    EXPECT_TRUE(f && f->selector == "Load"_fc && f->body.size() == 4);
    // After a missing or misshapen reply, 99 makes a comparison with 0 or 1 fail without touching
    // a body that is not there.
    return f && f->body.size() == 4 ? int32_t(GetLE(f->body.data())) : 99;
  }
  int32_t Ask(uint32_t sel, const std::u16string& path = u"") {
    const std::string bytes = Utf16(path);
    // A path too big for one message goes ahead as stream data, and the empty message after it
    // tells the handler to use those bytes.
    if (bytes.size() > size_t(kPtMaxMessage))
      EXPECT_TRUE(d_->Send(kPtStreamData, 0, bytes) && d_->Send(kPtMessage, sel));
    else
      EXPECT_TRUE(d_->Send(kPtMessage, sel, bytes));
    std::optional<Frame> f = d_->ReadReply();
    EXPECT_TRUE(f && f->selector == sel && f->body.size() == 4);
    return f && f->body.size() == 4 ? int32_t(GetLE(f->body.data())) : 99;
  }
  void End() {
    EXPECT_TRUE(d_->Send(kPtMessage, "Quit"_fc));
    std::optional<Frame> f = d_->ReadReply();
    EXPECT_TRUE(f && f->kind == kPtExitRecord && f->result == 0);
    d_->CloseWrite();
    EXPECT_EQ(d_->Wait(), 0);
  }

  TempFolder base_;
  std::string c_, dd_, windows_;
  std::unique_ptr<PipeDriver> d_;
  PtHandler old_ = nullptr;
};

// Entries alternate with ignored lines: the first and third bind, x and y do not. The second entry
// ends in a backslash, yet must also match D:\Data without one.
const char kFourLines[] = "C:\\Private\r\nx\r\nD:\\Data\\\r\ny\r\n";

struct PathCase {
  const char16_t* path;
  int refused;
};

// The Part's four-line file, with the subfolders, spellings and links that
// must not slip past it.
TEST_F(PrivacyTest, FourLineFileRefusesListedFoldersAndAllBelow) {
  List(kFourLines);
  // Paths are judged by where they lead: C:\Private\..\Private is refused, while C:\Private\.. is
  // only the root and passes.
  const PathCase cases[] = {
      {u"c:\\private", 1},        {u"C:\\PRIVATE\\", 1},          {u"D:\\Data", 1},
      {u"C:\\Private\\Sub", 1},   {u"C:\\Private\\Sub\\new.txt", 1}, {u"C:\\pub\\..\\Private", 1},
      {u"C:\\pub\\.\\..\\private\\sub", 1}, {u"\\\\?\\C:\\Private", 1}, {u"C:\\\\Private\\\\Sub", 1},
      {u"C:/Private", 1},         {u"C:\\pub\\lnk", 1},           {u"C:\\pub\\lnk\\Sub", 1},
      {u"d:\\data\\x\\y", 1},         {u"C:\\Private\\..\\Private", 1},
      {u"C:\\Privat", 0},         {u"C:\\PrivateX", 0},           {u"C:\\pub", 0},
      {u"C:\\", 0},               {u"D:\\", 0},                   {u"D:\\Database", 0},
      {u"C:\\Private\\..", 0},    {u"C:\\x", 0},                  {u"E:\\Private", 0},
  };
  // The list must bind in the same way whether the privacy parameter is 1 or 0.
  for (uint32_t privacy : {1u, 0u}) {
    SCOPED_TRACE("privacy parameter " + std::to_string(privacy));
    EXPECT_EQ(Begin(0, privacy), 0);
    for (const PathCase& c : cases) {
      const std::string shown(c.path, c.path + std::char_traits<char16_t>::length(c.path));
      SCOPED_TRACE(shown);
      EXPECT_EQ(Ask("Path"_fc, c.path), c.refused);
      EXPECT_EQ(Ask("Fold"_fc, c.path), c.refused);
      EXPECT_EQ(Ask("File"_fc, c.path), c.refused);
    }
    // A listed folder inside a volume does not refuse the volume.
    EXPECT_EQ(Ask("Volu"_fc, u"C:\\"), 0);
    EXPECT_EQ(Ask("Volu"_fc, u"D:\\Data"), 0);  // the volume D: itself is not listed
    End();
  }
}

TEST_F(PrivacyTest, ListedRootRefusesItsVolume) {
  List("D:\\\nignored\n");
  EXPECT_EQ(Begin(0, 0), 0);
  EXPECT_EQ(Ask("Volu"_fc, u"D:\\"), 1);
  EXPECT_EQ(Ask("Volu"_fc, u"C:\\"), 0);
  EXPECT_EQ(Ask("Path"_fc, u"d:\\Data"), 1);
  End();
}

// An entry of about 2,000 bytes binds, and the line after it is still ignored.
TEST_F(PrivacyTest, LongEntryBinds) {
  std::u16string deep = u"C:\\pub";
  std::string below = c_ + "/pub";
  // Each round adds a separator and 199 letters, so the path grows from 6 to 2,006 characters
  // while each folder name stays within the usual limit of 255 bytes.
  for (int i = 0; i < 10; ++i) {
    const std::string part(199, char('a' + i));
    below += "/" + part;
    deep += u"\\" + std::u16string(part.begin(), part.end());
    ASSERT_EQ(mkdir(below.c_str(), 0755), 0);
  }
  ASSERT_GT(deep.size(), 2000u);
  List(std::string(deep.begin(), deep.end()) + "\r\nC:\\Private\r\n");
  EXPECT_EQ(Begin(0, 1), 0);
  EXPECT_EQ(Ask("Path"_fc, deep), 1);
  EXPECT_EQ(Ask("Path"_fc, deep + u"\\below"), 1);
  // One character less names a different folder, so a comparison that stopped early in a long
  // entry would show up here.
  EXPECT_EQ(Ask("Path"_fc, deep.substr(0, deep.size() - 1)), 0);
  EXPECT_EQ(Ask("Path"_fc, u"C:\\Private"), 0);  // the ignored line
  End();
}

// A list that exists but cannot be read or decoded refuses every volume, with
// a log line saying why; a missing list refuses nothing.
TEST_F(PrivacyTest, UnreadableListRefusesEverything) {
  struct Bad {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* why;
  };
  // The length 16 is given because the literal would otherwise end at its zero byte. The long
  // entry has 3 + 32,765 = 32,768 characters, one more than the limit.
  const Bad bads[] = {
      {"a folder", [](const std::string& f) { ASSERT_EQ(mkdir(f.c_str(), 0755), 0); }, "cannot be read"},
      {"a zero byte", [](const std::string& f) { std::ofstream(f, std::ios::binary) << std::string("C:\\Pri\0vate\r\nx\r\n", 16); },
       "holds a zero byte"},
      {"an entry over 32767 characters",
       [](const std::string& f) { std::ofstream(f, std::ios::binary) << "C:\\" + std::string(32765, 'a') + "\r\n"; },
       "longer than 32767"},
  };
  for (const Bad& b : bads) {
    SCOPED_TRACE(b.name);
    const std::string file = windows_ + "/kstclient.dat";
    // The first case leaves a folder under this name, which the next could not open as a file.
    std::system(("rm -rf '" + file + "'").c_str());
    b.make(file);
    List("", "remote.dat");  // never read in place of a list that exists
    EXPECT_EQ(Begin(0, 0), kPvVolumeRefused);
    // This check must stop the test, since back() on an empty list of logs is undefined.
    ASSERT_FALSE(d_->logs.empty());
    EXPECT_NE(d_->logs.back().find("kstclient.dat"), std::string::npos) << d_->logs.back();
    EXPECT_NE(d_->logs.back().find(b.why), std::string::npos) << d_->logs.back();
    EXPECT_EQ(Ask("Volu"_fc, u"C:\\"), 1);
    EXPECT_EQ(Ask("Volu"_fc, u"D:\\"), 1);
    EXPECT_EQ(Ask("Path"_fc, u"C:\\pub"), 1);
    End();
  }
}

TEST_F(PrivacyTest, FilesAndLineForms) {
  struct FileCase {
    const char* name;
    std::string kst, remote;  // "-": absent
    std::vector<PathCase> paths;
  };
  // In the last case each run of breaks counts as one, so C:\pub is line one, 'ignored' line two
  // and C:\Private line three. A break as the first byte instead makes an empty first entry, which
  // shifts C:\Private to an ignored line.
  const FileCase cases[] = {
      {"missing", "-", "-", {{u"C:\\Private", 0}}},
      {"remote_read_when_kstclient_absent", "-", "C:\\Private\n", {{u"C:\\Private", 1}}},
      {"kstclient_alone_read_when_both", "C:\\pub\n", "C:\\Private\n", {{u"C:\\Private", 0}, {u"C:\\pub", 1}}},
      {"first_byte_line_break", "\r\nC:\\Private\r\nC:\\pub\r\n", "-", {{u"C:\\Private", 0}, {u"C:\\pub", 1}}},
      {"one_line_no_break", "C:\\Private", "-", {{u"C:\\Private", 1}}},
      {"runs_of_breaks", "C:\\pub\n\n\r\r\nignored\n\n\nC:\\Private\r\n", "-", {{u"C:\\pub", 1}, {u"C:\\Private", 1}}},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so both files are removed first and a "-" really means absent.
    for (const char* n : {"kstclient.dat", "remote.dat"}) unlink((windows_ + "/" + n).c_str());
    if (c.kst != "-") List(c.kst);
    if (c.remote != "-") List(c.remote, "remote.dat");
    EXPECT_EQ(Begin(0, 1), 0);
    for (const PathCase& p : c.paths) EXPECT_EQ(Ask("Path"_fc, p.path), p.refused);
    End();
  }
}

// Read-only mode: parameter 1 or the client's setting; a setting that cannot be
// read turns it on. Parameters sent during a command take effect at the next load.
TEST_F(PrivacyTest, ReadOnlyFromParameterOrSetting) {
  const std::string settings = base_.path() + "/client.conf";
  struct RoCase {
    const char* name;
    const char* text;  // null: no file
    uint32_t param;
    int readOnly;
    bool logged;
  };
  // Either source is enough: 'no' in the file does not undo the parameter. A log line is expected
  // only where a bad or unreadable setting turned the mode on.
  const RoCase cases[] = {
      {"nothing", nullptr, 0, 0, false},
      {"parameter", nullptr, 1, 1, false},
      {"setting_yes", "# client\nread-only = yes\n", 0, 1, false},
      {"setting_no", "read-only=no\nother = 1\n", 0, 0, false},
      {"setting_no_parameter_on", "read-only = no\n", 1, 1, false},
      {"setting_bad_value", "read-only = maybe\n", 0, 1, true},
      {"setting_unreadable", "", 0, 1, true},
  };
  for (const RoCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::system(("rm -rf '" + settings + "'").c_str());
    // The case is picked by its name, so renaming it would write an empty file instead of making
    // the folder that cannot be read as one.
    if (c.text && std::string(c.name) == "setting_unreadable") ASSERT_EQ(mkdir(settings.c_str(), 0755), 0);
    else if (c.text) std::ofstream(settings) << c.text;
    PvSetSettingsFile(settings.c_str());
    EXPECT_EQ(Begin(c.param, 0), 0);
    EXPECT_EQ(Ask("RdOn"_fc), c.readOnly);
    bool logged = false;
    for (const std::string& l : d_->logs) logged |= l.find("read-only mode on") != std::string::npos;
    EXPECT_EQ(logged, c.logged);
    End();
  }
  std::system(("rm -rf '" + settings + "'").c_str());
  EXPECT_EQ(Begin(0, 0), 0);
  ASSERT_TRUE(d_->Send(kPtParams, 0, Words({1, 0})));
  EXPECT_EQ(Ask("RdOn"_fc), 0);  // this command keeps its snapshot
  // End() would close the link, so 'Quit' is sent by hand and the same driver can run a second
  // command.
  EXPECT_TRUE(d_->Send(kPtMessage, "Quit"_fc));
  std::optional<Frame> f = d_->ReadReply();
  ASSERT_TRUE(f && f->kind == kPtExitRecord);
  // No parameters are sent again: the 1 expected below comes from those that arrived during the
  // first command.
  ASSERT_TRUE(d_->Send(kPtCommand, kScripted));
  f = d_->ReadReply();
  ASSERT_TRUE(f && f->selector == "Load"_fc);
  EXPECT_EQ(Ask("RdOn"_fc), 1);
  End();
}

// The clear walk callback polls the abort event before it tests the path.
TEST_F(PrivacyTest, ClearWalkAnswersRefusalOrAborts) {
  List(kFourLines);
  EXPECT_EQ(Begin(0, 1), 0);
  EXPECT_EQ(Ask("Walk"_fc, u"C:\\Private\\Sub\\f"), 1);
  EXPECT_EQ(Ask("Walk"_fc, u"C:\\pub\\f"), 0);
  d_->Abort();
  // Ask would insist on a 'Walk' reply, but the abort is acknowledged instead. The path is not
  // listed, so a refusal cannot explain the result.
  ASSERT_TRUE(d_->Send(kPtMessage, "Walk"_fc, Utf16(u"C:\\pub\\f")));
  std::optional<Frame> f = d_->ReadReply();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, kPtAbortAck);
  // The abort has already ended the command, so there is no 'Quit' and no exit record to wait for.
  d_->CloseWrite();
  EXPECT_EQ(d_->Wait(), 0);
}

}  // namespace
