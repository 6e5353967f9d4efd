// The data pipeline's report texts: every key the stages load is one of the host's
// texts, and each text takes the words in the order the stages pass them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "footing/footing.h"
#include "texts.h"

namespace {

// Both tests look texts up under this number. LoadedKeys searches the stages' sources for the same
// name as plain text, so its pattern has to follow if the constant is renamed there.
constexpr int kPipelineTexts = 16700;

// Packs the first four characters into one word, first character in the top byte: "ERed" gives
// 0x45526564. The string must hold four characters, since k[0] to k[3] are read without a length
// check. The uint8_t casts keep a character above 0x7F from sign-extending over the bytes beside
// it.
uint32_t KeyOf(const std::string& k) {
  return uint32_t(uint8_t(k[0])) << 24 | uint32_t(uint8_t(k[1])) << 16 | uint32_t(uint8_t(k[2])) << 8 |
         uint8_t(k[3]);
}

// The keys on the stages' reporting lines, read from their sources.
std::set<std::string> LoadedKeys() {
  // The first pattern picks the lines to look at, the second captures the four characters of a
  // quoted _fc literal. The raw string of the second needs its own delimiter, re, because the
  // pattern itself contains a parenthesis followed by a quote, which would end a plain raw string.
  const std::regex reporting(R"(kPipelineTexts,|[rR]eport\()"), key(R"re("(.{4})"_fc)re");
  std::set<std::string> keys;
  // Not recursive: sources in subdirectories, tests among them, add no keys. A directory that does
  // not exist throws here and so fails the test.
  for (const auto& e : std::filesystem::directory_iterator(KESTRUM_MOVER_DIR)) {
    if (e.path().extension() != ".cpp") continue;
    std::ifstream in(e.path());
    // Matching goes line by line, so a key counts only if it stands on the same line as the
    // reporting call; one wrapped onto the next line is missed.
    for (std::string line; std::getline(in, line);) {
      if (!std::regex_search(line, reporting)) continue;
      // Takes each four-character _fc literal on the line, whatever its role there, so a selector
      // sharing a line with a report must have a host text too. Group 1 is the key without its
      // quotes, and the set folds repeats.
      for (std::sregex_iterator it(line.begin(), line.end(), key), end; it != end; ++it) keys.insert((*it)[1]);
    }
  }
  return keys;
}

// Checks one direction only: a key found in the sources must have a text, while a host text that
// no stage loads goes unnoticed.
TEST(PipelineTexts, EveryKeyTheStagesLoadIsAHostText) {
  // The known keys are checked first because the loop over the set would pass with nothing tested
  // if the patterns stopped matching and the set came back empty.
  const std::set<std::string> keys = LoadedKeys();
  // The scan finds the reports of each stage.
  for (const char* k : {"ERed", "EChR", "EnEr", "Clsg", "NMem", "ESRd", "EARS", "EDCp", "EHdr", "AFmt", "ENRd", "EOmt", "WrEr",
                        "EDWr", "EWrt", "ECom", "EWNF", "ECks", "ERun", "EWLn", "EWLc", "EWDu", "EDup", "Deep", "EqEr", "EqRd",
                        "EDNF", "EdD1", "EdD2"})
    EXPECT_EQ(keys.count(k), 1u) << k;
  for (const std::string& k : keys) {
    std::u16string text;
    // EXPECT rather than ASSERT, so one run names all the keys that lack a text.
    EXPECT_TRUE(HostText(kPipelineTexts, KeyOf(k), &text)) << k;
    EXPECT_FALSE(text.empty()) << k;
  }
}

TEST(PipelineTexts, TakeTheWordsInTheStagesOrder) {
  // Has to come before the first LoadKString below; the last line of the test takes the text
  // source away again.
  HostTextsInstall();
  // The table holds the addresses of these two strings, so they must outlive the loop. Their
  // different values make swapped words show up in texts that take two strings.
  const TString path(u"Docs\\a.txt"), media(u"Tape 1");
  const auto w = [](const TString& t) { return intptr_t(&t); };
  const struct {
    const char* key;
    // In the order the text consumes them: strings as addresses, numbers by value. The large sizes
    // are 5 * 2^30 = 5368709120; a format that kept only 32 bits would print 1073741824 and fail
    // the comparison.
    std::vector<intptr_t> words;
    const char* want;
  } cases[] = {
      {"ERed", {w(path), -1010}, "Can't read Docs\\a.txt (error -1010); it was not backed up and is deselected."},
      {"EChR", {w(path)}, "Docs\\a.txt changed while it was read; what was read of it is backed up."},
      {"EnEr", {-33}, "The source failed (error -33); the run ends."},
      {"ESRd", {w(media), 123456, -105}, "Can't read Tape 1 at block 123456 (error -105)."},
      {"EARd", {2, w(media), 7, -105}, "Can't read member 2 of Tape 1 at block 7 (error -105)."},
      {"ESRS", {w(media), 9, -120}, "Can't reach the position wanted on Tape 1 near block 9 (error -120)."},
      {"EARS", {3, w(media), 9, -120},
       "Can't reach the position wanted on member 3 of Tape 1 near block 9 (error -120)."},
      // Archive addresses in KB pass 32 bits on large sets.
      {"EHdr", {intptr_t(KeyOf("File")), intptr_t(5) << 30},
       "A damaged record ('File') at 5368709120 KB; the file there was not read."},
      {"AFmt", {9, intptr_t(5) << 30},
       "The archive does not have the expected form (9) at 5368709120 KB; the file there was not read."},
      {"ENRd", {w(path)}, "The backed-up data of Docs\\a.txt could not be read; it is deselected."},
      {"EOmt", {w(path)},
       "The backed-up data of Docs\\a.txt lies on a member that was given up; it was not read and is deselected."},
      {"WrEr", {-39}, "Can't write to the destination (error -39); the run ends."},
      {"EDWr", {w(path), -5}, "The information of the folder Docs\\a.txt was not set in full (error -5)."},
      {"EWrt", {w(path), -1020}, "Can't restore Docs\\a.txt (error -1020); it is deselected."},
      {"ECks", {w(path)},
       "The backed-up data of Docs\\a.txt (its streams taken as one) does not match its check value: the copy in "
       "the backup is damaged; it is deselected."},
      {"ERun", {w(path)},
       "The backed-up data of Docs\\a.txt is damaged: a run of it is longer than a chunk or runs into the next; it "
       "is deselected."},
      {"EWLn", {w(path), w(media), -1101},
       "Can't make the hard link of Docs\\a.txt at Tape 1 (error -1101); it is deselected."},
      {"EWLc", {w(path)},
       "Docs\\a.txt was copied, but not made a hard link of the file it shares its data with."},
      {"EWDu", {w(path), w(media), -39}, "Can't copy Docs\\a.txt to Tape 1 (error -39); the copy is deselected."},
      {"EDup", {-1018}, "Can't list the files that share their data (error -1018); the run ends."},
      {"EqRd", {w(path), -1101}, "Can't compare Docs\\a.txt (error -1101); it is deselected."},
      {"EDNF", {w(path), w(media)}, "The folder Docs\\a.txt is missing in Tape 1."},
      // Sizes pass 32 bits.
      {"EdD1", {w(path), intptr_t(5) << 30, 7},
       "Docs\\a.txt has changed: its size is 5368709120 bytes in the backup and 7 bytes on the volume."},
      {"EdD2", {w(path), 7, intptr_t(5) << 30},
       "Docs\\a.txt has changed: its size is 7 bytes in the source and 5368709120 bytes in the copy."},
      // The snapshot file passes the code alone.
      {"CtIN", {-801}, "Can't set up the snapshot file (error -801)."},
      {"CSSI", {-802}, "Can't record the snapshot's state in the snapshot file (error -802)."},
      // Reading a session back: the side's code; the name restored from or compared with;
      // the media name; the member's name and the media name.
      {"CtIS", {-43}, "The source of the data could not be set up (error -43)."},
      {"CtID", {-625}, "The destination of the data could not be set up (error -625)."},
      {"RxSt", {w(media)}, "Restoring from Tape 1"},
      {"QxSt", {w(path)}, "Comparing with Docs\\a.txt"},
      {"DuSt", {w(path)}, "Duplicating Docs\\a.txt"},
      {"RMgP", {w(media)}, "Insert the Tape 1 of the storage set that holds the data to read."},
      {"CkRM", {w(path), w(media)},
       "Docs\\a.txt is not in any device. Insert the Tape 1, or give it up: the files it holds will not be read."},
      // Verify and recatalog: the set's name; the media name, member number and set name; codes.
      {"VxSt", {w(media)}, "Verifying Tape 1"},
      {"SxSt", {w(media)}, "Recataloging Tape 1"},
      {"SxMg", {w(media)}, "Insert the Tape 1 of the storage set to be recataloged."},
      {"SxAM", {w(media), 3, w(path)},
       "Insert the Tape 1 number 3 of Docs\\a.txt: the catalog does not know it yet. Read it?"},
      {"SxCM", {w(path), w(media)}, "Docs\\a.txt is not in any device. Insert the Tape 1, or choose what to do."},
      {"CLSn", {-2249}, "The catalog of a session could not be read (error -2249)."},
      {"CrSt", {-646}, "The snapshot found on the media could not be added to the catalog (error -646)."},
  };
  for (const auto& c : cases) {
    // SPrintf gets the whole array, with zeros behind the words a row supplies. The copy does not
    // check the length, so a row may hold at most ten words; the longest here has four.
    intptr_t words[10] = {};
    std::copy(c.words.begin(), c.words.end(), words);
    TString text;
    text.SPrintf(LoadKString(kPipelineTexts, KeyOf(c.key)), words);
    EXPECT_EQ(text.ToUtf8(), c.want) << c.key;
  }
  // The text source outlives the test unless cleared. The checks above are EXPECTs, which do not
  // return early, so a wrong text still leads here.
  RMSetTextSource(nullptr);
}

}  // namespace
