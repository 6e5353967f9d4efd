// Operation documents: what each operation takes, and a line naming what is wrong.
#include <gtest/gtest.h>

#include "operation.h"
#include "seed.h"

namespace {

constexpr char kHead[] = "kestrum operation 1\n";

// One plan and one error string serve every parse here, so a field left over from an earlier
// document would show up in a later check. Each parse is an ASSERT, because the checks after it
// would otherwise read a plan from a failed parse.
TEST(OperationDocument, EachOperationTakesItsKeys) {
  OperationPlan plan;
  std::string error;
  // The '#' line is skipped, and blanks around key and value are trimmed, while the blank inside
  // "Sample set" stays.
  ASSERT_TRUE(OperationParse(std::string(kHead) + "# checks the set\noperation = verify\n  set =  Sample set \n",
                             &plan, &error))
      << error;
  EXPECT_EQ(plan.kind, OperationKind::Verify);
  EXPECT_EQ(plan.set, "Sample set");

  // The first line is spelled out here because kHead ends in a bare LF and this document has CRLF
  // throughout. The CR must not end up in a value or spoil the first line.
  ASSERT_TRUE(OperationParse("kestrum operation 1\r\noperation = recatalog\r\nset = S\r\n", &plan, &error)) << error;
  EXPECT_EQ(plan.kind, OperationKind::Recatalog);

  // Keys may come before 'operation', so whether a key fits can't be settled until the operation
  // is known. The last line also has no newline.
  ASSERT_TRUE(OperationParse(std::string(kHead) + "set file = /srv/sets/S.kbf\noperation = recreate", &plan, &error))
      << error;
  EXPECT_EQ(plan.kind, OperationKind::Recreate);
  EXPECT_EQ(plan.setFile, "/srv/sets/S.kbf");
  // The parse before this one set it to "S", so this holds only if parsing clears the old plan.
  EXPECT_TRUE(plan.set.empty());

  ASSERT_TRUE(OperationParse(std::string(kHead) + "operation = retrieve snapshot\nset = S\nsession = latest\n", &plan,
                             &error))
      << error;
  EXPECT_EQ(plan.kind, OperationKind::RetrieveSnapshot);
  EXPECT_TRUE(plan.latest);

  // A leap day that exists; the table of bad documents has 2023-02-29, which must be refused.
  ASSERT_TRUE(OperationParse(std::string(kHead) + "operation = retrieve snapshot\nset = S\nsession = 2024-02-29 23:05:09\n",
                             &plan, &error))
      << error;
  EXPECT_FALSE(plan.latest);
  const OperationTime& t = plan.session;
  // Comparing all six fields as one vector shows them together on failure. The extra parentheses
  // keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((std::vector<int>{t.year, t.month, t.day, t.hour, t.minute, t.second}),
            (std::vector<int>{2024, 2, 29, 23, 5, 9}));

  ASSERT_TRUE(OperationParse(std::string(kHead) + "operation = list\nset = S\nsnapshot = latest\noutput = /tmp/S list.txt\n",
                             &plan, &error))
      << error;
  EXPECT_EQ(plan.kind, OperationKind::List);
  EXPECT_TRUE(plan.latest);
  EXPECT_EQ(plan.output, "/tmp/S list.txt");
  ASSERT_TRUE(OperationParse(std::string(kHead) + "operation = list\nset = S\nsnapshot = 2025-12-31 01:02:03\noutput = /l\n",
                             &plan, &error))
      << error;
  EXPECT_FALSE(plan.latest);
  // 'snapshot' has no time field of its own: it fills the same latest and session fields as the
  // 'session' key.
  EXPECT_EQ(plan.session.second, 3);

  ASSERT_TRUE(OperationParse(std::string(kHead) + "operation = restore\nset = S\nsnapshot = latest\n"
                                                  "destination = /srv/back\nmode = flat\n",
                             &plan, &error))
      << error;
  EXPECT_EQ(plan.kind, OperationKind::Restore);
  EXPECT_EQ(plan.destination, "/srv/back");
  // The mode words map to fixed numbers: replace 0, update 1, new folder 2, flat 3. The order of
  // the words in the error message is not this numbering.
  EXPECT_EQ(plan.mode, 3);
  EXPECT_EQ(plan.sets, std::vector<std::string>{"S"});

  // Only retrieve is shown taking 'set' and 'files' more than once. The lines alternate, yet each
  // key collects into its own list in document order, with no link kept between a set and the
  // pattern after it. Patterns stay as written.
  ASSERT_TRUE(OperationParse(std::string(kHead) + "operation = retrieve\nset = A\nfiles = *.txt\nset = B\n"
                                                  "files = docs/*/r?.md\nsnapshot = latest\ndestination = /r\n"
                                                  "mode = new folder\nminimal folders = yes\n",
                             &plan, &error))
      << error;
  EXPECT_EQ(plan.kind, OperationKind::Retrieve);
  EXPECT_EQ(plan.sets, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(plan.files, (std::vector<std::string>{"*.txt", "docs/*/r?.md"}));
  EXPECT_EQ(plan.mode, 2);
  EXPECT_TRUE(plan.minimalFolders);
  for (const auto& [word, mode] : std::vector<std::pair<std::string, int>>{{"replace", 0}, {"update", 1}}) {
    ASSERT_TRUE(OperationParse(std::string(kHead) + "operation = retrieve\nset = A\nfiles = a\nsnapshot = latest\n"
                                                    "destination = /r\nmode = " + word + "\n",
                               &plan, &error))
        << error;
    EXPECT_EQ(plan.mode, mode);
    // The previous document said yes, so a missing 'minimal folders' must put the field back to
    // false.
    EXPECT_FALSE(plan.minimalFolders);
  }
}

TEST(OperationDocument, ABadDocumentIsNamedByItsLine) {
  const std::string verify = std::string(kHead) + "operation = verify\n";
  const struct {
    std::string text, error;
  } cases[] = {
      {"kestrum operation 2\noperation = verify\nset = S\n", "line 1: not 'kestrum operation 1'"},
      {"\nkestrum operation 1\n", "line 1: not 'kestrum operation 1'"},
      {std::string(kHead) + "operation verify\n", "line 2: no '=' between key and value"},
      {verify + "set = S\nlabel = x\n", "line 4: unknown key 'label'"},
      {verify + "set = S\noperation = verify\n", "line 4: 'operation' given twice (first on line 2)"},
      {std::string(kHead) + "operation = check\n",
       "line 2: 'operation': not verify, recatalog, recreate, retrieve snapshot, list, restore or retrieve"},
      {std::string(kHead) + "operation = restore\nset = S\nsnapshot = latest\ndestination = /d\nmode = fresh\n",
       "line 6: 'mode': not new folder, flat, update or replace"},
      {std::string(kHead) + "operation = restore\nset = S\nsnapshot = latest\ndestination = d\nmode = flat\n",
       "line 5: 'destination': not an absolute path"},
      {std::string(kHead) + "operation = restore\nset = S\nsnapshot = latest\nmode = flat\n",
       "missing key 'destination'"},
      {std::string(kHead) + "operation = restore\nset = S\nset = T\nsnapshot = latest\ndestination = /d\nmode = flat\n",
       "line 4: 'set' given twice (first on line 3)"},
      {std::string(kHead) + "operation = restore\nset = S\nsnapshot = latest\ndestination = /d\nmode = flat\nfiles = a\n",
       "line 7: 'files' is not given for the operation restore"},
      {std::string(kHead) + "operation = retrieve\nset = S\nsnapshot = latest\ndestination = /d\nmode = flat\n",
       "missing key 'files'"},
      {std::string(kHead) + "operation = retrieve\nset = S\nfiles = a\nsnapshot = latest\ndestination = /d\n"
                            "mode = flat\nminimal folders = some\n",
       "line 8: 'minimal folders': not yes or no"},
      {verify + "set = S\nset = T\n", "line 4: 'set' given twice (first on line 3)"},
      {verify + "set =\n", "line 3: 'set': empty value"},
      {verify + "set = a/b\n", "line 3: 'set': a name holding '/' or '\\', or one of '.' and '..'"},
      {verify + "set = " + std::string(32, 'n') + "\n", "line 3: 'set': a name longer than 31 characters"},
      {verify + "set = \x01x\n", "line 3: 'set': not UTF-8 text, or a control character"},
      {std::string(kHead) + "operation = recreate\nset file = sets/S.kbf\n", "line 3: 'set file': not an absolute path"},
      {verify, "missing key 'set'"},
      {std::string(kHead) + "set = S\n", "missing key 'operation'"},
      {std::string(kHead) + "operation = recreate\n", "missing key 'set file'"},
      {std::string(kHead) + "operation = recreate\nset file = /s/S.kbf\nset = S\n",
       "line 4: 'set' is not given for the operation recreate"},
      {verify + "set = S\nset file = /s/S.kbf\n", "line 4: 'set file' is not given for the operation verify"},
      {verify + "set = S\nsession = latest\n", "line 4: 'session' is not given for the operation verify"},
      {std::string(kHead) + "operation = retrieve snapshot\nset = S\n", "missing key 'session'"},
      {std::string(kHead) + "operation = retrieve snapshot\nset = S\nsession = 2023-02-29 10:00:00\n",
       "line 4: 'session': '2023-02-29 10:00:00' is neither 'latest' nor a local time YYYY-MM-DD HH:MM:SS"},
      {std::string(kHead) + "operation = retrieve snapshot\nset = S\nsession = 2024-1-5 10:00:00\n",
       "line 4: 'session': '2024-1-5 10:00:00' is neither 'latest' nor a local time YYYY-MM-DD HH:MM:SS"},
      {std::string(kHead) + "operation = list\nset = S\noutput = /l\n", "missing key 'snapshot'"},
      {std::string(kHead) + "operation = list\nset = S\nsnapshot = latest\n", "missing key 'output'"},
      {std::string(kHead) + "operation = list\nset = S\nsnapshot = latest\noutput = l.txt\n",
       "line 5: 'output': not an absolute path"},
      {std::string(kHead) + "operation = list\nset = S\nsnapshot = today\noutput = /l\n",
       "line 4: 'snapshot': 'today' is neither 'latest' nor a local time YYYY-MM-DD HH:MM:SS"},
      {std::string(kHead) + "operation = list\nset = S\nsession = latest\nsnapshot = latest\noutput = /l\n",
       "line 4: 'session' is not given for the operation list"},
      {verify + "set = S\noutput = /l\n", "line 4: 'output' is not given for the operation verify"},
      {verify + "set = " + std::string(kSeedLineMax, 'x') + "\n", "line 3: longer than 8192 bytes"},
      {verify + std::string(kSeedFileMax, '#'), "larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    // Names the failing row; the cut at 120 characters keeps the oversized documents from flooding
    // the output.
    SCOPED_TRACE(c.text.substr(0, 120));
    // Fresh for each row, so a message from the row before can't satisfy the comparison.
    OperationPlan plan;
    std::string error;
    EXPECT_FALSE(OperationParse(c.text, &plan, &error));
    // The whole message is compared, so rewording an error in the parser means changing its row
    // here.
    EXPECT_EQ(error, c.error);
  }
}

// The first line tells an operation document from a run document, whatever its version.
TEST(OperationDocument, TheFirstLineTellsItsKind) {
  EXPECT_TRUE(OperationDocument("kestrum operation 1\n"));
  EXPECT_TRUE(OperationDocument("kestrum operation 7\r\nx"));
  // Leading blanks, a missing version and a missing newline are all accepted.
  EXPECT_TRUE(OperationDocument("  kestrum operation"));
  // The word must end after "operation"; a plain prefix match would wrongly accept this.
  EXPECT_FALSE(OperationDocument("kestrum operations 1\n"));
  EXPECT_FALSE(OperationDocument("\nkestrum operation 1\n"));
  EXPECT_FALSE(OperationDocument("Kestrum run document\nBack up\n"));
}

}  // namespace
