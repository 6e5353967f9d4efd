// The host's texts of the storage sets: every text the storage-set code loads exists and
// takes its words in the order the code passes them.
#include <gtest/gtest.h>

#include "texts.h"
#include "spine/fourchar.h"
#include "spine/objects.h"
#include "vaults/arctext.h"

namespace {

// Dates take two words in a row, so rows pass this value twice; where the text shows the date, the
// pair comes out as one $[...] marker holding the same decimal number.
constexpr intptr_t kDate = 133000000000000000;  // a file time

// Each row is looked up twice: once for its bare existence, once with its words filled in. Vol and
// PC1 differ so that swapped words show up: KTD2 takes {20611, 32, vol, 20938, own} and must give
// "\g20611; Vol \g20938;PC1", with the 32 left out.
TEST(ArcTexts, EveryLoadedTextExistsAndTakesItsWords) {
  HostTextsInstall();
  // The leading space in " (missing)" belongs to the word itself, since RVD0 sets it straight
  // after the name: "Vol" becomes "Vol (missing)".
  const TString name(u"Vol"), owner(u"PC1"), none, missing(u" (missing)"), msg(u"no set");
  // These words hold the strings' addresses, not their characters, so the strings must stay alive
  // until the last row has been formatted.
  const intptr_t vol = ToWord(&name), own = ToWord(&owner), empty = ToWord(&none), gone = ToWord(&missing);
  const struct {
    int group;
    uint32_t key;
    // Sized for the longest rows, such as KTD0. Shorter lists are filled up with zeros: {20602}
    // becomes 20602 and six zeros.
    intptr_t words[7];
    // The exact result, number formats included: 2048 shows as "2,048" in RVD2, while KTSf pads
    // 154000 to ten digits and 5 to eight.
    const char* shown;
  } cases[] = {
      {17700, "Glyf"_fc, {20602}, "\\g20602;"},
      {17700, "KTPf"_fc, {}, "File"},
      {17700, "KTCR"_fc, {}, "CD/DVD"},
      {17700, "KTPd"_fc, {}, "Removable disk"},
      {17700, "KTTp"_fc, {}, "Tape"},
      {17700, "DaNv"_fc, {}, "never"},
      {17700, "DaDT"_fc, {kDate, kDate}, "$[133000000000000000]"},
      {17700, "Da02"_fc, {own, vol, empty}, "PC1Vol"},
      {17700, "Da03"_fc, {own, vol, own}, "PC1Vol, modified PC1"},
      {17700, "DaM2"_fc, {own, vol, empty}, "Storage set PC1Vol"},
      {17700, "DaM3"_fc, {own, vol, own}, "Storage set PC1Vol, modified PC1"},
      {17720, "Msng"_fc, {}, " (missing)"},
      {17720, "Par1"_fc, {20958, vol}, "\\g20958; Vol\n"},
      {17720, "Par2"_fc, {vol, own, own, kDate, kDate},
       "Storage set: Vol\nKind: PC1\nOwner: PC1\nSnapshot of $[133000000000000000]\n"},
      {17720, "VTy1"_fc, {}, "Volume"},
      {17720, "VTy2"_fc, {}, "Subvolume"},
      {17720, "VTy3"_fc, {}, "Client volume"},
      {17720, "VTy4"_fc, {}, "Client subvolume"},
      {17720, "SnpC"_fc, {}, "Copying snapshots"},
      {17720, "SnpS"_fc, {own, vol}, "Copying the snapshots of PC1Vol"},
      {17720, "Snpd"_fc, {vol}, "Vol"},
      {17725, "RVD0"_fc, {20752, vol, gone, 2048, kDate, kDate}, "Vol (missing)"},
      {17725, "RVD1"_fc, {0, vol, empty, 2048, kDate, kDate}, "\\g0;Vol"},
      {17725, "RVD2"_fc, {0, vol, empty, 2048, kDate, kDate}, "\\g0;Vol (2,048 KB)"},
      {17725, "RVD3"_fc, {0, vol, empty, 2, kDate, kDate}, "\\g0;Vol (2 KB, $[133000000000000000])"},
      {17726, "KTD0"_fc, {20611, 32, vol, 20938, own, kDate, kDate}, "Vol"},
      {17726, "KTD1"_fc, {20611, 32, vol, 20938, own, kDate, kDate}, "\\g20611; Vol"},
      {17726, "KTD2"_fc, {20611, 32, vol, 20938, own, kDate, kDate}, "\\g20611; Vol \\g20938;PC1"},
      {17726, "KTD3"_fc, {20611, 32, vol, -1, empty, kDate, kDate}, "\\g20611; Vol \\g-1;, $[133000000000000000]"},
      {17726, "KTM0"_fc, {20780, 32, own, 20613, vol, kDate, kDate}, "PC1"},
      {17726, "KTM1"_fc, {20780, 32, own, 20613, vol, kDate, kDate}, "Snapshot \\g20780; PC1"},
      {17726, "KTM2"_fc, {20780, 32, own, 20613, vol, kDate, kDate}, "Snapshot \\g20780; PC1 \\g20613;Vol"},
      {17726, "KTM3"_fc, {20780, 32, own, 20613, vol, kDate, kDate},
       "Snapshot \\g20780; PC1 \\g20613;Vol of $[133000000000000000]"},
      {17726, "KTSf"_fc, {own, vol, 154000, 5}, "PC1\tVol\t0000154000\t00000005"},
      {17727, "RSD0"_fc, {vol, empty, 7, kDate, kDate}, "Vol"},
      {17727, "RSD1"_fc, {vol, empty, 7, kDate, kDate}, "Vol"},
      {17727, "RSD2"_fc, {vol, empty, 7, kDate, kDate}, "Vol (7 items)"},
      {17727, "RSD3"_fc, {vol, empty, 7, kDate, kDate}, "Vol (7 items, $[133000000000000000])"},
      {17727, "RRD0"_fc, {vol, own, 7, kDate, kDate}, "Vol on PC1"},
      {17727, "RRD1"_fc, {vol, own, 7, kDate, kDate}, "Vol on PC1"},
      {17727, "RRD2"_fc, {vol, own, 7, kDate, kDate}, "Vol on PC1 (7 items)"},
      {17727, "RRD3"_fc, {vol, own, 7, kDate, kDate}, "Vol on PC1 (7 items, $[133000000000000000])"},
      {17727, "SSFm"_fc, {876000, 86399999}, "0000876000\t86399999"},
      {17765, "Snap"_fc, {kDate, kDate, vol}, " (snapshot $[133000000000000000] of Vol)"},
      {17765, "SRem"_fc, {kDate, kDate, own, vol}, " (snapshot $[133000000000000000] of PC1: Vol)"},
      {17765, "ApEr"_fc, {ToWord(&msg)}, "\nStorage set: no set"},
  };
  for (const auto& c : cases) {
    // Names the failing row by its group and expected text, as the key is only a packed number
    // here.
    SCOPED_TRACE(testing::Message() << c.group << " " << c.shown);
    const uint32_t key = c.key;
    std::u16string text;
    // Checked apart from the wording, so that an absent text can be told from one that takes its
    // words wrongly.
    EXPECT_TRUE(HostText(c.group, key, &text)) << c.group;
    const intptr_t* w = c.words;
    // All seven words go in for every row, whatever the text uses; KTPf gets seven zeros and still
    // reads "File".
    EXPECT_EQ(ArcText(c.group, key, {w[0], w[1], w[2], w[3], w[4], w[5], w[6]}).ToUtf8(), c.shown);
  }
  // The loop uses EXPECT rather than ASSERT, so a failing row still reaches this reset and later
  // tests start without a text source.
  RMSetTextSource(nullptr);
}

}  // namespace
