// Ciphers: the cipher record, lock and unlock with scripted dialogs, the password
// cipher's key table, enciphering and key state.
#include <sys/stat.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "footing/tests/tempdir.h"
#include "kernel_fixture.h"
#include "spine/cipher.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string U8(const TString& t) { return t.ToUtf8(); }
TString T(const std::string& s) { return TString::FromUtf8(s); }

// ---- Scripted texts, alerts and answers ----

// Texts that show their key and arguments.
bool testText(int group, uint32_t key, std::u16string* out) {
  // The formats show which text was asked for and with what values, so the tests can compare whole
  // alerts and prompts. A key missing here is reported as having no text, which lets a test reach
  // the fallback to the type code.
  static const std::map<uint32_t, const char16_t*> texts = {
      {"LkOb"_fc, u"LkOb"}, {"UlOb"_fc, u"UlOb"}, {"NCyF"_fc, u"NCyF %s"}, {"NCTF"_fc, u"NCTF %y"},
      {"KBLF"_fc, u"KBLF %d-%d"}, {"KeLF"_fc, u"KeLF %s"}, {"KeBF"_fc, u"KeBF %s"}, {"ReKF"_fc, u"ReKF %s"},
      {"KeMt"_fc, u"KeMt"}, {"KeUF"_fc, u"KeUF %s"}, {"KeEF"_fc, u"KeEF %s"}, {"KeWM"_fc, u"KeWM %d/%d"},
      {"KeWL"_fc, u"KeWL %d/%d"}, {"KeWg"_fc, u"KeWg %d/%d"}, {"TyLI"_fc, u"<%s>"}, {"TyPF"_fc, u"TyPF"},
      {"cyno"_fc, u"Nothing"}, {"NoN0"_fc, u"NoN0"}, {"Smp0"_fc, u"Smp0"}, {"Smp2"_fc, u"Smp2"},
      {"Pwd2"_fc, u"Pwd2"}, {"Sol2"_fc, u"Sol2"}, {"Pol2"_fc, u"Pol2"}};
  if (group != kCipherTextGroup) return false;
  auto it = texts.find(key);
  if (it == texts.end()) return false;
  *out = it->second;
  return true;
}

std::vector<std::string> gAlerts;
void alertSink(int kind, const TString& text) {
  EXPECT_EQ(kind, 17);
  gAlerts.push_back(U8(text));
}

struct Answer {
  int result;
  std::string text;  // entered
  int index;         // chosen
};
// Taken from the front, one for each query; TearDown fails the test if some are left.
std::deque<Answer> gAnswers;
struct Asked {
  int kind;
  std::string prompt;
  std::string choices;
};
std::vector<Asked> gAsked;

// Plays the user in the dialogs. w[0] is where the answer goes, an int for a choice and a TString
// for an entry; w[1] holds the choices and w[2] the prompt. The output is written only on
// acceptance, so a cancel leaves it untouched.
int answerer(int kind, const intptr_t* w) {
  Asked a{kind, U8(*FromWord<TString*>(w[2])), ""};
  if (kind == kQueryChoice) a.choices = U8(*FromWord<TString*>(w[1]));
  gAsked.push_back(a);
  if (gAnswers.empty()) {
    ADD_FAILURE() << "unexpected query: " << a.prompt;
    // Cancelling ends the dialog under test; an accepted answer could keep it asking.
    return kQueryCancelled;
  }
  Answer ans = gAnswers.front();
  gAnswers.pop_front();
  if (ans.result == kQueryAccepted) {
    if (kind == kQueryChoice) {
      *FromWord<int*>(w[0]) = ans.index;
    } else {
      *FromWord<TString*>(w[0]) = T(ans.text);
    }
  }
  return ans.result;
}

Answer Enter(const std::string& s) { return {kQueryAccepted, s, 0}; }
Answer Choose(int i) { return {kQueryAccepted, "", i}; }

std::vector<std::string> prompts() {
  std::vector<std::string> v;
  for (auto& a : gAsked) v.push_back(a.prompt);
  return v;
}

// ---- The generator of the key table, from its description ----

constexpr int kKeyPasses = 4;  // fixed by the implementation

// One step of a 32-bit generator, wrapping on overflow, that gives bits 16 to 30. From seed 1 the
// state becomes 1103527590, and shifted right by 16 that is 16838.
uint32_t refSeq(uint32_t* s) {
  *s = *s * 1103515245u + 12345u;
  return (*s >> 16) & 0x7FFF;
}

Bytes refKeyTable(uint32_t seed) {
  Bytes key(512, 0);
  if (!seed) return key;
  uint32_t s = seed;
  for (int pass = 0; pass < kKeyPasses; ++pass)
    for (int p = 0; p < 512; ++p) {
      // A drawn value touches as many bytes as it has one bits, shifted right once per byte. 16838
      // is 0x41C6 with six ones, so at p = 0 it puts C6, E3, 71, 38, 1C and 0E into bytes 0 to 5.
      // Near the end the position wraps to 0.
      uint32_t v = refSeq(&s);
      int pos = p;
      for (int n = __builtin_popcount(v); n > 0; --n, v >>= 1, pos = (pos + 1) % 512) key[pos] ^= uint8_t(v);
    }
  return key;
}

// The per-byte rule on one block (or a shorter tail), chained from 0.
Bytes refEncipher(const Bytes& key, Bytes data) {
  for (size_t at = 0; at < data.size(); at += 512) {
    // The chain restarts at 0 in each block of 512, so blocks do not depend on one another. With
    // key 1, 2 and data 5, 6 the result is 4, 0: 0^1^5 is 4, then 4^2^6 is 0.
    uint8_t c = 0;
    for (size_t i = 0; i < 512 && at + i < data.size(); ++i) data[at + i] = c = uint8_t(c ^ key[i] ^ data[at + i]);
  }
  return data;
}

Bytes pattern(size_t n, uint8_t salt = 0) {
  Bytes b(n);
  // i * 7 repeats after 256 bytes; adding i >> 8 keeps the next run, and so the next block, from
  // being the same.
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + salt + (i >> 8));
  return b;
}

// A key state record, built by hand: header 'Scy.' 256/256, type, seed, key hash, zeros.
Bytes keyState(uint32_t type, uint32_t seed, uint32_t hash) {
  // The header takes 8 bytes and the six words 24, so a record is 32 bytes. Numbers are stored low
  // byte first, hence 00 01 for 256.
  Bytes b = {0x2E, 0x79, 0x63, 0x53, 0x00, 0x01, 0x00, 0x01};
  for (uint32_t v : {type, seed, hash, 0u, 0u, 0u})
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}

class CipherTest : public KernelTest {
 protected:
  // The text source, alert sink and answerer are global hooks. They are set for each test and
  // taken away in TearDown, and the queues are emptied so that no answer or alert carries over.
  void SetUp() override {
    KernelTest::SetUp();
    top_ = SpineLookup("Cytp"_fc);
    ASSERT_TRUE(top_);
    ASSERT_TRUE(gSimpCipherClass);
    RMSetTextSource(testText);
    AlertSetSink(alertSink);
    SetQueryAnswerer(answerer);
    gAlerts.clear();
    gAnswers.clear();
    gAsked.clear();
  }
  void TearDown() override {
    EXPECT_TRUE(gAnswers.empty()) << "answers left unasked";
    for (ModuleData* o : made_) o->send("Dspo"_fc);
    SetQueryAnswerer(nullptr);
    AlertSetSink(nullptr);
    RMSetTextSource(nullptr);
  }

  // Gives the object to TearDown to dispose. Null passes through, so lock and unlock can hand over
  // whatever they got, failed or not.
  ModuleData* keep(ModuleData* o) {
    if (o) made_.push_back(o);
    return o;
  }
  ModuleData* simpOf(uint32_t type) {
    auto* o = keep(NewOf(gSimpCipherClass));
    o->send("Setu"_fc, type);
    return o;
  }
  // A null pw passes no password, which leaves the dialogs to ask for one; an empty string would
  // be passed on as a password.
  intptr_t lock(ModuleData** out, uint32_t flags, uint32_t type, const char* pw) {
    TString p = T(pw ? pw : "");
    intptr_t r = top_->send("CYlk"_fc, out, nullptr, flags, type, pw ? &p : nullptr);
    keep(*out);
    return r;
  }
  intptr_t unlock(ModuleData** out, uint32_t flags, const TCipher* stored, const char* pw) {
    TString p = T(pw ? pw : "");
    intptr_t r = top_->send("CYul"_fc, out, nullptr, flags, stored, pw ? &p : nullptr);
    keep(*out);
    return r;
  }
  static TCipher cipherOf(ModuleData* o) {
    TCipher c;
    o->send("CYgt"_fc, &c);
    return c;
  }
  static Bytes enc(ModuleData* o, Bytes b) {
    o->send("CYec"_fc, b.data(), intptr_t(b.size()));
    return b;
  }
  static Bytes dec(ModuleData* o, Bytes b) {
    o->send("CYdc"_fc, b.data(), intptr_t(b.size()));
    return b;
  }
  // The key table in use, read back through enciphering a zero block.
  static Bytes keyTableOf(ModuleData* o) {
    Bytes e = enc(o, Bytes(512, 0));
    Bytes k(512);
    // Over zeros the chain gives e[i] = e[i-1] ^ key[i], so a byte and the one before it yield the
    // key byte; for byte 0 the one before counts as 0.
    for (int i = 0; i < 512; ++i) k[i] = uint8_t(e[i] ^ (i ? e[i - 1] : 0));
    return k;
  }
  // Failed dialogs are counted by key hash. The tests pass -1 to start afresh and 0 to read the
  // count without changing it.
  uint32_t counter(uint32_t hash, int delta) { return uint32_t(top_->send("cycr"_fc, hash, delta)); }

  ClassData* top_ = nullptr;
  std::vector<ModuleData*> made_;
};

// ---- The cipher record ----

// Type 'Pswd', key hash 0x11223344, words 0x01020304 and 0xA0B0C0D0, hint "Hé".
const Bytes kRecord = [] {
  // Four 32-bit words in 16 bytes, then room for 40 characters of two bytes: 96 in all, low byte
  // first.
  Bytes b(96, 0);
  const uint8_t head[] = {0x64, 0x77, 0x73, 0x50, 0x44, 0x33, 0x22, 0x11,
                          0x04, 0x03, 0x02, 0x01, 0xD0, 0xC0, 0xB0, 0xA0, 'H', 0x00, 0xE9, 0x00};
  std::memcpy(b.data(), head, sizeof head);
  return b;
}();

CipherSpec recordOf(const Bytes& b) {
  CipherSpec s;
  std::memcpy(s.bytes, b.data(), sizeof s.bytes);
  return s;
}
Bytes bytesOf(const CipherSpec& s) { return Bytes(s.bytes, s.bytes + sizeof s.bytes); }

TEST(CipherSpecTest, ReadsAndWritesTheRecordByteForByte) {
  CipherSpec in = recordOf(kRecord);
  TCipher c(&in);
  EXPECT_EQ(c.Type(), "Pswd"_fc);
  EXPECT_EQ(c.KeyHash(), 0x11223344u);
  EXPECT_EQ(c.Hint().Str(), u"H\u00e9");
  EXPECT_TRUE(c.IsValid());

  CipherSpec out{};
  c.Write(&out);
  EXPECT_EQ(bytesOf(out), kRecord);

  // Characters after a shorter hint are left as they were.
  CipherSpec dirty;
  // The two-character hint ends at 16 + 4 = 20, so the filler must survive in the remaining 76
  // bytes.
  std::memset(dirty.bytes, 0xEE, sizeof dirty.bytes);
  c.Write(&dirty);
  EXPECT_EQ(Bytes(dirty.bytes, dirty.bytes + 20), Bytes(kRecord.begin(), kRecord.begin() + 20));
  EXPECT_EQ(Bytes(dirty.bytes + 20, dirty.bytes + 96), Bytes(76, 0xEE));

  // A copy carries the further words too.
  TCipher copy;
  copy = c;
  CipherSpec again{};
  copy.Write(&again);
  EXPECT_EQ(bytesOf(again), kRecord);
}

TEST(CipherSpecTest, TypeZeroReadsAsNoCipher) {
  Bytes b = kRecord;
  std::memset(b.data(), 0, 4);
  CipherSpec s = recordOf(b);
  TCipher c("cysp"_fc);
  // The old hash gives Read something to clear. The record still holds 0x11223344 and a hint, yet
  // with type 0 neither may come through.
  c.SetKeyHash(7);
  c.Read(&s);
  EXPECT_EQ(c.Type(), "cyno"_fc);
  EXPECT_EQ(c.KeyHash(), 0u);
  EXPECT_EQ(c.Hint().Length(), 0u);
  EXPECT_FALSE(c.IsValid());
  CipherSpec out{};
  c.Write(&out);
  Bytes want(96, 0);
  // 'cyno' with its low byte first; the rest of the record is expected to be zero.
  std::memcpy(want.data(), "onyc", 4);
  EXPECT_EQ(bytesOf(out), want);
}

TEST(CipherSpecTest, HintIsCutToFortyCharacters) {
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += char('a' + i % 26);
  TString h = T(fifty);
  TCipher c("cysp"_fc);
  c.SetHint(&h);
  EXPECT_EQ(U8(c.Hint()), fifty.substr(0, 40));
  CipherSpec s{};
  c.Write(&s);
  // Character 39 takes bytes 94 and 95, so a full hint runs to the end of the record.
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(s.bytes[16 + 2 * i], uint8_t(fifty[i]));
    EXPECT_EQ(s.bytes[17 + 2 * i], 0);
  }
  TCipher back(&s);  // forty characters, no terminator
  EXPECT_EQ(U8(back.Hint()), fifty.substr(0, 40));

  // A surrogate pair is never cut in half.
  std::u16string pairs(39, u'x');
  // The pair makes 41 units, so a plain cut at 40 would keep its first half alone. Dropping the
  // whole pair leaves 39.
  pairs += u"\U0001F511";
  TString p(pairs);
  c.SetHint(&p);
  EXPECT_EQ(c.Hint().Length(), 39u);
}

TEST(CipherSpecTest, SwapReversesEachWordAndCharacter) {
  CipherSpec s = recordOf(kRecord);
  // Words turn as four bytes and characters as two, so the hint keeps its order. A second swap
  // must undo the first.
  CipherSwap(&s);
  Bytes want(96, 0);
  const uint8_t head[] = {0x50, 0x73, 0x77, 0x64, 0x11, 0x22, 0x33, 0x44,
                          0x01, 0x02, 0x03, 0x04, 0xA0, 0xB0, 0xC0, 0xD0, 0x00, 'H', 0x00, 0xE9};
  std::memcpy(want.data(), head, sizeof head);
  EXPECT_EQ(bytesOf(s), want);
  CipherSwap(&s);
  EXPECT_EQ(bytesOf(s), kRecord);
}

// ---- Passwords and types ----

TEST_F(CipherTest, PasswordLengths) {
  ModuleData* o = simpOf("cysp"_fc);
  const struct {
    int length;
    intptr_t result;
  } cases[] = {{0, -704}, {3, -704}, {4, 0}, {31, 0}, {32, -704}};
  // The lengths lie on both sides of the limits 4 and 31. The accepted 31 comes before the refused
  // 32, so the last row shows that a key already set is cleared.
  for (auto& c : cases) {
    SCOPED_TRACE(c.length);
    TString pw = T(std::string(size_t(c.length), 'p'));
    TString message;
    EXPECT_EQ(o->send("CYpc"_fc, &pw, &message), c.result);
    EXPECT_EQ(U8(message), c.result ? "KBLF 4-31" : "");
    EXPECT_EQ(o->send("CYps"_fc, &pw), c.result);
    EXPECT_EQ(o->send("CYip"_fc), c.result ? 1 : 0);  // a refused password clears the key
  }
  EXPECT_EQ(o->send("CYpc"_fc, nullptr, nullptr), -704);
  int mn = 0, mx = 0, at = 0;
  o->send("CYpi"_fc, &mn, &mx, &at);
  // One comparison checks three numbers: 4, 31 and 3 pack to 43103.
  EXPECT_EQ(mn * 10000 + mx * 100 + at, 4 * 10000 + 31 * 100 + 3);
}

TEST_F(CipherTest, LockWithoutTypeOrClass) {
  const struct {
    uint32_t flags, type;
    const char* alert;
  } cases[] = {
      {kCipherNoDialogs, 0, nullptr},           // no type, no dialogs: -705 at once
      {kCipherNoDialogs, "Zzzz"_fc, nullptr},   // no class, no alert
      {0, "Zzzz"_fc, "NCTF Zzzz"},              // no name text: the type code
      {0, "cyno"_fc, "NCyF Nothing"},           // 'Cyno' offers no type
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.type);
    gAlerts.clear();
    ModuleData* out = nullptr;
    EXPECT_EQ(lock(&out, c.flags, c.type, "password"), -705);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(gAlerts, c.alert ? std::vector<std::string>{c.alert} : std::vector<std::string>{});
  }
  EXPECT_TRUE(gAsked.empty());
  // Types are on offer here, but with dialogs off there is nobody to choose, so the result is the
  // same -705.
  uint32_t type = 1;
  EXPECT_EQ(top_->send("cyat"_fc, &type, nullptr, kCipherNoDialogs | kCipherOfferCurrent), -705);
}

TEST_F(CipherTest, TypeClassesAndTexts) {
  // Four type codes share one class, so an object has to be told its type through Setu.
  for (uint32_t t : {"cysp"_fc, "cypw"_fc, "Simp"_fc, "Pswd"_fc})
    EXPECT_EQ(FromWord<ClassData*>(top_->send("cytc"_fc, t)), gSimpCipherClass);
  EXPECT_EQ(top_->send("cytc"_fc, "cyno"_fc), 0);
  TCipher c("Simp"_fc);
  EXPECT_EQ(FromWord<ClassData*>(top_->send("CYgc"_fc, &c)), gSimpCipherClass);

  TString name;
  simpOf("cysp"_fc)->send("Gnam"_fc, &name);
  EXPECT_EQ(U8(name), "Smp0");
  ModuleData* none = keep(NewOf(gCipherNoneClass));
  none->send("Setu"_fc, "cyno"_fc);
  none->send("Gnam"_fc, &name);
  EXPECT_EQ(U8(name), "NoN0");
  TString pw = T("password");
  // Without a cipher a password is refused, the object counts as plain, and the block size is 1
  // against 512 for the password cipher.
  EXPECT_EQ(none->send("CYps"_fc, &pw), -701);
  EXPECT_EQ(none->send("CYip"_fc), 1);
  EXPECT_EQ(none->send("CYbs"_fc), 1);
  EXPECT_EQ(simpOf("cysp"_fc)->send("CYbs"_fc), 512);
}

TEST_F(CipherTest, KeyHashFollowsTheType) {
  TString pw = T("password");
  const uint8_t* b = reinterpret_cast<const uint8_t*>("password");
  const struct {
    uint32_t type;
    uint32_t hash;
  } cases[] = {{"cysp"_fc, CipherHashCurrent(b, 8)}, {"cypw"_fc, CipherHashCurrent(b, 8)},
               {"Simp"_fc, CipherHashOlder(b, 8)},   {"Pswd"_fc, CipherHashOlder(b, 8)}};
  // Were the two hashes equal for this password, the table could not show which one a type uses.
  EXPECT_NE(CipherHashCurrent(b, 8), CipherHashOlder(b, 8));
  for (auto& c : cases) {
    ModuleData* o = simpOf(c.type);
    EXPECT_EQ(uint32_t(o->send("cykh"_fc, &pw)), c.hash);
    ASSERT_EQ(o->send("CYps"_fc, &pw), 0);
    EXPECT_EQ(uint32_t(o->send("cygk"_fc)), c.hash);
  }
  EXPECT_EQ(CipherHashCurrent(b, 0), 1u);  // never 0: 0 means plain
  EXPECT_EQ(CipherHashOlder(b, 0), 1u);
}

TEST_F(CipherTest, TypeQuestionOffersSortedTypes) {
  const struct {
    uint32_t flags;
    int index;
    uint32_t type;
    const char* choices;
  } cases[] = {
      {kCipherOfferCurrent, 0, "cypw"_fc, "<Pwd2>\n<Smp2>"},
      {kCipherOfferCurrent, 1, "cysp"_fc, "<Pwd2>\n<Smp2>"},
      {kCipherOfferCurrent | kCipherOfferOlder, 3, "Simp"_fc, nullptr},
  };
  for (auto& c : cases) {
    gAsked.clear();
    // The chosen index counts through the sorted list, so 1 is <Smp2>; with the older types added,
    // 3 is the last of four. Then the new password is entered twice.
    gAnswers = {Choose(c.index), Enter("goodpass"), Enter("goodpass")};
    ModuleData* out = nullptr;
    ASSERT_EQ(lock(&out, c.flags, 0, nullptr), 0);
    EXPECT_EQ(cipherOf(out).Type(), c.type);
    ASSERT_FALSE(gAsked.empty());
    EXPECT_EQ(gAsked[0].kind, kQueryChoice);
    EXPECT_EQ(gAsked[0].prompt, "TyPF");
    if (c.choices) {
      EXPECT_EQ(gAsked[0].choices, c.choices);
    }
  }
  // Equal places keep no particular order; the higher places come last.
  EXPECT_EQ(gAsked[0].choices.substr(gAsked[0].choices.size() - 13), "<Smp2>\n<Sol2>");
  gAnswers = {{-128, "", 0}};
  ModuleData* out = nullptr;
  EXPECT_EQ(lock(&out, kCipherOfferCurrent, 0, nullptr), -128);
  EXPECT_EQ(out, nullptr);
}

// ---- Dialogs ----

TEST_F(CipherTest, NewPasswordDialogAsksAgain) {
  // 'abc' is too short, 'goodpass' is taken, and 'different' fails the repeat, which raises the
  // alert and starts over from the first prompt. The last two agree. Five entries give the five
  // prompts below.
  gAnswers = {Enter("abc"), Enter("goodpass"), Enter("different"), Enter("goodpass"), Enter("goodpass")};
  ModuleData* out = nullptr;
  TString title = T("Set A");
  ASSERT_EQ(top_->send("CYlk"_fc, &out, &title, 0, "cysp"_fc, nullptr), 0);
  keep(out);
  EXPECT_EQ(prompts(), (std::vector<std::string>{"KeLF Set A", "KeBF KBLF 4-31", "ReKF Set A", "KeLF Set A",
                                                  "ReKF Set A"}));
  EXPECT_EQ(gAlerts, std::vector<std::string>{"KeMt"});
  for (const auto& a : gAsked) EXPECT_EQ(a.kind, kQueryTextEntry | kQueryHidden) << a.prompt;
  TString pw = T("goodpass");
  EXPECT_EQ(cipherOf(out).KeyHash(), uint32_t(out->send("cykh"_fc, &pw)));

  gAsked.clear();
  gAnswers = {{-128, "", 0}};
  out = nullptr;
  EXPECT_EQ(lock(&out, 0, "cysp"_fc, nullptr), -128);  // a cancel comes back unchanged
  EXPECT_EQ(out, nullptr);
  // No title was given this time, so the prompt falls back on the LkOb text.
  EXPECT_EQ(prompts(), std::vector<std::string>{"KeLF LkOb"});
}

TEST_F(CipherTest, UnlockDialogGivesUpAfterThreeAndEscalates) {
  ModuleData* locked = nullptr;
  ASSERT_EQ(lock(&locked, 0, "cysp"_fc, "right-one"), 0);
  TCipher stored = cipherOf(locked);
  // The count outlives a cipher object, so it is cleared in case another test used this hash.
  counter(stored.KeyHash(), -1);

  // Each round makes three wrong entries, and the second number is the total so far: 3, 6, 9, 12,
  // 15. The wording changes in the second and the fifth round.
  const char* expected[] = {"KeWg 3/3", "KeWM 3/6", "KeWg 3/9", "KeWg 3/12", "KeWL 3/15"};
  for (const char* alert : expected) {
    gAlerts.clear();
    gAsked.clear();
    gAnswers = {Enter("wrong-1"), Enter("wrong-2"), Enter("wrong-3")};
    ModuleData* out = nullptr;
    EXPECT_EQ(unlock(&out, kCipherHideEntry, &stored, nullptr), -1201);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(gAlerts, std::vector<std::string>{alert});
    EXPECT_EQ(prompts(), (std::vector<std::string>{"KeUF UlOb", "KeEF UlOb", "KeEF UlOb"}));
    EXPECT_EQ(gAsked[0].kind, kQueryTextEntry | kQueryHidden);
  }
  // The stored count goes by dialogs given up, 5, and not by the fifteen entries.
  EXPECT_EQ(counter(stored.KeyHash(), 0), 5u);

  // A success after a wrong entry resets the count, and the key matches.
  gAlerts.clear();
  gAnswers = {Enter("wrong-1"), Enter("right-one")};
  ModuleData* out = nullptr;
  ASSERT_EQ(unlock(&out, 0, &stored, nullptr), 0);
  EXPECT_TRUE(gAlerts.empty());
  EXPECT_EQ(counter(stored.KeyHash(), 0), 0u);
  Bytes data = pattern(1024);
  EXPECT_EQ(dec(out, enc(locked, data)), data);

  gAnswers = {Enter("wrong-1"), Enter("wrong-2"), Enter("wrong-3")};
  gAlerts.clear();
  EXPECT_EQ(unlock(&out, 0, &stored, nullptr), -1201);
  // The total starts at 3 again and not at 18, as the success cleared it.
  EXPECT_EQ(gAlerts, std::vector<std::string>{"KeWg 3/3"});
}

TEST_F(CipherTest, UnlockChecksAPasswordGivenByTheCaller) {
  ModuleData* locked = nullptr;
  ASSERT_EQ(lock(&locked, 0, "Simp"_fc, "right-one"), 0);
  TCipher stored = cipherOf(locked);
  ModuleData* out = nullptr;
  EXPECT_EQ(unlock(&out, kCipherNoDialogs, &stored, "wrong-one"), -704);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(unlock(&out, kCipherNoDialogs, &stored, "abc"), -704);
  ASSERT_EQ(unlock(&out, kCipherNoDialogs, &stored, "right-one"), 0);
  Bytes data = pattern(512, 3);
  EXPECT_EQ(dec(out, enc(locked, data)), data);
  EXPECT_TRUE(gAsked.empty());
}

// A checker answering from a script.
std::deque<intptr_t> gChecks;
intptr_t checkPassword(ModuleData*, ModuleData*, TString*) {
  intptr_t r = gChecks.empty() ? 0 : gChecks.front();
  if (!gChecks.empty()) gChecks.pop_front();
  return r;
}

TEST_F(CipherTest, UnlockDialogHonoursTheChecker) {
  ClassData* checkerClass = Subclass(Root());
  ModDefine(checkerClass, "CYpw"_fc, Hnd<checkPassword>);
  ModuleData* checker = keep(NewOf(checkerClass));
  ModuleData* o = simpOf("cysp"_fc);
  TString pw = T("right-one");
  TCipher stored("cysp"_fc);
  // The stored hash belongs to the password entered below, so the hash test passes and the checker
  // alone decides.
  stored.SetKeyHash(uint32_t(o->send("cykh"_fc, &pw)));
  counter(stored.KeyHash(), -1);

  // The rows share one count and must run in this order. The third leaves it at 1; the fourth must
  // keep that 1, since a success would set 0 and another abandoned dialog 2.
  const struct {
    std::vector<intptr_t> checks;
    intptr_t result;
    uint32_t count;
  } cases[] = {
      {{0}, 0, 0},
      {{-704, 0}, 0, 0},               // the checker's wrong password asks again
      {{-704, -704, -704}, -1201, 1},  // and counts as a failed dialog
      {{-999}, -999, 1},               // another failure is not a success
  };
  for (auto& c : cases) {
    gChecks.assign(c.checks.begin(), c.checks.end());
    for (size_t i = 0; i < c.checks.size(); ++i) gAnswers.push_back(Enter("right-one"));
    TString out;
    EXPECT_EQ(o->send("CYpu"_fc, &out, &pw, &stored, 0, checker), c.result);
    EXPECT_EQ(U8(out), c.result ? "" : "right-one");
    EXPECT_EQ(counter(stored.KeyHash(), 0), c.count);
    EXPECT_TRUE(gChecks.empty());
  }
}

// ---- The password cipher ----

TEST_F(CipherTest, KeyTableFromAKnownSeed) {
  uint32_t s = 1;
  const uint32_t first[] = {16838, 5758, 10113, 17515, 31051};  // the C standard's example rand()
  for (uint32_t v : first) EXPECT_EQ(refSeq(&s), v);

  for (uint32_t seed : {1u, 0x12345678u, 0xFFFFFFFFu}) {
    ModuleData* o = simpOf("cysp"_fc);
    Bytes st = keyState("cysp"_fc, seed, 0x600D);
    // Impt returns the bytes it read. The hash 0x600D is not tied to the seed, so import takes
    // both as given.
    ASSERT_EQ(o->send("Impt"_fc, st.data(), intptr_t(st.size())), 32);
    EXPECT_EQ(keyTableOf(o), refKeyTable(seed)) << seed;
  }
}

TEST_F(CipherTest, EncipherThenDecipherGivesTheInputBack) {
  ModuleData* o = nullptr;
  ASSERT_EQ(lock(&o, 0, "cysp"_fc, "a fine password"), 0);
  EXPECT_EQ(o->send("CYip"_fc), 0);
  const Bytes key = keyTableOf(o);
  // Whole blocks, a lone byte, a short tail, and blocks followed by a tail of 1 and of 476.
  for (size_t n : {size_t(512), size_t(1536), size_t(1), size_t(100), size_t(513), size_t(1500)}) {
    SCOPED_TRACE(n);
    Bytes plain = pattern(n, uint8_t(n));
    Bytes c = enc(o, plain);
    EXPECT_EQ(c, refEncipher(key, plain));  // whole blocks and the tail alike
    // The last eight bytes, or the single one for n = 1, must have changed, so a tail passed
    // through untouched would show.
    EXPECT_NE(Bytes(c.end() - std::min<size_t>(n, 8), c.end()), Bytes(plain.end() - std::min<size_t>(n, 8), plain.end()));
    EXPECT_EQ(dec(o, c), plain);
  }
  // One changed byte of ciphertext changes that byte and the next of the block.
  Bytes plain = pattern(1024);
  Bytes c = enc(o, plain);
  // Deciphering uses c[i], c[i-1] and key[i], so a change at 700 reaches plain bytes 700 and 701.
  // Byte 511 has no follower in its block, as 512 starts a new chain, so just one byte changes
  // there.
  c[700] ^= 0x5A;
  Bytes back = dec(o, c);
  for (size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i] != plain[i], i == 700 || i == 701) << i;
  c = enc(o, plain);
  c[511] ^= 1;  // the last of a block
  back = dec(o, c);
  for (size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i] != plain[i], i == 511) << i;

  o->send("CYcl"_fc);
  // With the key cleared the data comes back as it went in, without even the chaining.
  EXPECT_EQ(enc(o, plain), plain);
  EXPECT_EQ(o->send("CYip"_fc), 1);
}

TEST_F(CipherTest, PasswordOnlyTypesEncipherNothing) {
  for (uint32_t type : {"cypw"_fc, "Pswd"_fc}) {
    ModuleData* o = nullptr;
    ASSERT_EQ(lock(&o, 0, type, "a fine password"), 0);
    EXPECT_NE(cipherOf(o).KeyHash(), 0u);
    EXPECT_EQ(o->send("CYip"_fc), 1);
    Bytes plain = pattern(1024);
    EXPECT_EQ(enc(o, plain), plain);
    EXPECT_EQ(dec(o, plain), plain);
  }
}

// ---- Key state ----

TEST_F(CipherTest, KeyStateExportImportAgainstAFixture) {
  const Bytes fixture = keyState("Simp"_fc, 0x12345678, 0x9ABCDEF0);
  // Checks the helper itself against bytes written out by hand, so a wrong byte order in keyState
  // cannot pass unseen.
  EXPECT_EQ(Bytes(fixture.begin() + 8, fixture.begin() + 20),
            (Bytes{'p', 'm', 'i', 'S', 0x78, 0x56, 0x34, 0x12, 0xF0, 0xDE, 0xBC, 0x9A}));
  ModuleData* o = simpOf("Simp"_fc);
  TMemory m;
  ASSERT_TRUE(m.SetSize(fixture.size()));
  std::memcpy(m.MemPtr(), fixture.data(), fixture.size());
  ASSERT_EQ(o->send("CYkl"_fc, &m), 0);
  EXPECT_EQ(uint32_t(o->send("cygk"_fc)), 0x9ABCDEF0u);
  EXPECT_EQ(keyTableOf(o), refKeyTable(0x12345678));

  TMemory saved;
  ASSERT_EQ(o->send("CYks"_fc, &saved), 32);
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(saved.MemPtr()), static_cast<uint8_t*>(saved.MemPtr()) + 32), fixture);
  uint8_t small[31];
  EXPECT_EQ(o->send("Expt"_fc, small, 31), -695);
  EXPECT_EQ(o->send("StSz"_fc), 32);
}

TEST_F(CipherTest, KeyStateReopensWithTheSameKey) {
  ModuleData* locked = nullptr;
  ASSERT_EQ(lock(&locked, 0, "cysp"_fc, "a fine password"), 0);
  TCipher stored = cipherOf(locked);
  TMemory state;
  ASSERT_EQ(locked->send("CYks"_fc, &state), 32);
  ModuleData* out = nullptr;
  ASSERT_EQ(top_->send("CYud"_fc, &out, &stored, &state), 0);
  keep(out);
  EXPECT_EQ(keyTableOf(out), keyTableOf(locked));
  EXPECT_EQ(cipherOf(out).KeyHash(), stored.KeyHash());

  // Key state of another password is refused rather than deciphering garbage.
  TCipher other = stored;
  // Flipping one bit makes the hash belong to another password while type and state stay good, so
  // the refusal can come from the hash alone.
  other.SetKeyHash(stored.KeyHash() ^ 1);
  out = nullptr;
  EXPECT_EQ(top_->send("CYud"_fc, &out, &other, &state), -704);
  EXPECT_EQ(out, nullptr);
  TCipher unknown("Zzzz"_fc);
  EXPECT_EQ(top_->send("CYud"_fc, &out, &unknown, &state), -705);
  TMemory shortState;
  ASSERT_TRUE(shortState.SetSize(31));
  EXPECT_EQ(top_->send("CYud"_fc, &out, &stored, &shortState), -696);
  EXPECT_EQ(out, nullptr);
}

TEST_F(CipherTest, KeyStateErrorsKeepThePreviousKey) {
  auto with = [](Bytes b, size_t at, std::initializer_list<uint8_t> v) {
    std::copy(v.begin(), v.end(), b.begin() + long(at));
    return b;
  };
  const Bytes good = keyState("cysp"_fc, 77, 0xABCD);
  // The version rows sit on the edges: 01 01 at offset 4 reads 257, one above the 256 in a good
  // header, and FF 00 at offset 6 reads 255, one below.
  const struct {
    const char* what;
    Bytes bytes;
    intptr_t result;
  } cases[] = {
      {"short", Bytes(good.begin(), good.begin() + 31), -696},
      {"another type", keyState("Simp"_fc, 77, 0xABCD), -692},
      {"another tag", with(good, 0, {'.', 'y', 'c', 'T'}), -692},
      {"other byte order", with(good, 0, {0x53, 0x63, 0x79, 0x2E, 0x01, 0x00, 0x01, 0x00}), -690},
      {"malformed tag", with(good, 0, {0, 0, 0, 0}), -691},
      {"version 0", with(good, 4, {0, 0}), -691},
      {"too new", with(good, 4, {0x01, 0x01}), -694},
      {"too old", with(good, 6, {0xFF, 0x00}), -693},
  };
  ModuleData* o = simpOf("cysp"_fc);
  ASSERT_EQ(o->send("Impt"_fc, good.data(), intptr_t(good.size())), 32);
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(o->send("Impt"_fc, c.bytes.data(), intptr_t(c.bytes.size())), c.result);
    // A refused import must leave hash and key table as the good one set them.
    EXPECT_EQ(uint32_t(o->send("cygk"_fc)), 0xABCDu);
  }
  EXPECT_EQ(keyTableOf(o), refKeyTable(77));
}

TEST_F(CipherTest, KeyStateFilesAreForTheirOwnerOnly) {
  TempDir dir;
  TFileLoc loc = dir.Loc("key");
  std::string path = dir.Path("key");
  Spit(path, "old");
  // The file exists already and others may read it, so setting the mode only on creation would not
  // be enough.
  chmod(path.c_str(), 0644);
  const Bytes fixture = keyState("cysp"_fc, 5, 6);
  TMemory m;
  ASSERT_TRUE(m.SetSize(fixture.size()));
  std::memcpy(m.MemPtr(), fixture.data(), fixture.size());
  ASSERT_EQ(CipherKeyStateWrite(&m, &loc), 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Slurp(path), std::string(fixture.begin(), fixture.end()));

  TMemory back;
  ASSERT_EQ(CipherKeyStateRead(&loc, &back), 0);
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(back.MemPtr()), static_cast<uint8_t*>(back.MemPtr()) + back.GetSize()),
            fixture);
  chmod(path.c_str(), 0640);
  TMemory refused;
  // Group read is enough to refuse the file, and nothing is loaded from it.
  EXPECT_EQ(CipherKeyStateRead(&loc, &refused), kErrAccess);
  EXPECT_EQ(refused.GetSize(), 0u);
  TFileLoc missing = dir.Loc("none");
  EXPECT_EQ(CipherKeyStateRead(&missing, &refused), kErrNotFound);
}

}  // namespace
