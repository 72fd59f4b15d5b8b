/*
 * Pins the JSON codec behind stored records. Decoding matches member names without regard to case,
 * including Unicode folding such as the Kelvin sign, lets a later duplicate win, reads only the
 * first value, and keeps an absent optional string apart from an empty one. Encoding writes
 * members in a fixed order, drops unknown ones, writes lists that were never made as null, and
 * escapes markup characters, control bytes, U+2028/U+2029 and invalid UTF-8. The last test checks
 * the shape of identifiers from newID.
 */
#include <gtest/gtest.h>

#include "store/json_codec.h"

namespace {

// A failed decode is recorded as a test failure, but whatever was filled in is still returned.
Host decodeHost(const std::string& text) {
  Host h;
  EXPECT_TRUE(codec::decode(text, h)) << text;
  return h;
}

// In the third case "Id":"x" comes first and "id":"c" later, so c wins. In the Kelvin case the
// folded name matches keyId, not id, so ID is "d" and UpdatedAt stays 0.
TEST(Codec, ReadsKeysWithoutRegardToCaseAndLastDuplicateWins) {
  struct Case {
    const char* json;
    std::string id;
    int64_t updatedAt;
  } cases[] = {
      {R"({"id":"a","updatedAt":5})", "a", 5},
      {R"({"ID":"b","UpdatedAt":6})", "b", 6},
      {R"({"Id":"x","id":"c","UPDATEDAT":7})", "c", 7},
      {"{\"\xE2\x84\xAA"
       "eyId\":\"k\",\"id\":\"d\"}",
       "d", 0},  // Kelvin sign folds to k
  };
  for (const auto& c : cases) {
    Host h = decodeHost(c.json);
    EXPECT_EQ(h.ID, c.id) << c.json;
    EXPECT_EQ(h.UpdatedAt, c.updatedAt) << c.json;
  }
  EXPECT_EQ(decodeHost("{\"\xE2\x84\xAA"
                       "eyId\":\"k\"}")
                .KeyID,
            "k");
}

// A null keyId reads the same as a missing one and is left out on writing, while an empty string
// is kept and written.
TEST(Codec, OptionalReferencesKeepAbsentApartFromEmpty) {
  struct Case {
    const char* json;
    std::optional<std::string> key;
    const char* written;  // the "keyId" member as written back, or null when left out
  } cases[] = {
      {R"({"id":"a"})", std::nullopt, nullptr},
      {R"({"id":"a","keyId":null})", std::nullopt, nullptr},
      {R"({"id":"a","keyId":""})", "", R"("keyId":"")"},
      {R"({"id":"a","keyId":"k1"})", "k1", R"("keyId":"k1")"},
  };
  for (const auto& c : cases) {
    Host h = decodeHost(c.json);
    EXPECT_EQ(h.KeyID, c.key) << c.json;
    std::string out = codec::encodeRecord(h);
    if (c.written)
      EXPECT_NE(out.find(c.written), std::string::npos) << out;
    else
      EXPECT_EQ(out.find("keyId"), std::string::npos) << out;
  }
}

TEST(Codec, WritesKeysInListedOrderAndDropsUnknownKeys) {
  // Unknown members are dropped and known ones are kept, including deleted. Every other field is
  // written with its zero value, except keyId, which is optional and absent.
  Host h = decodeHost(R"({"zzz":1,"deleted":true,"name":"n","id":"i","extra":{"a":[1]}})");
  EXPECT_EQ(codec::encodeRecord(h),
            R"({"id":"i","name":"n","address":"","port":0,"username":"","password":"",)"
            R"("groupName":"","color":0,"notes":"","startupCommand":"","agentToken":"",)"
            R"("agentPort":0,"osHint":"","favorite":false,"lastConnected":0,"updatedAt":0,)"
            R"("deleted":true})");
}

TEST(Codec, ListsAreNullUntilSomethingMadeThem) {
  VaultData v;
  EXPECT_EQ(codec::encodeRecord(v),
            R"({"v":0,"hosts":null,"keys":null,"snippets":null,"forwards":null})");
  VaultData read;
  ASSERT_TRUE(codec::decode(R"({"v":1,"hosts":[],"keys":null})", read));
  EXPECT_EQ(codec::encodeRecord(read),
            R"({"v":1,"hosts":[],"keys":null,"snippets":null,"forwards":null})");
  // made() gives an empty list that is written as [] rather than null.
  read.Forwards = List<PortForward>::made();
  EXPECT_NE(codec::encodeRecord(read).find(R"("forwards":[])"), std::string::npos);
}

TEST(Codec, IntegersAreWholeSixtyFourBitNumbers) {
  Host h = decodeHost(R"({"updatedAt":9223372036854775807,"lastConnected":-9223372036854775808})");
  EXPECT_EQ(h.UpdatedAt, INT64_MAX);
  EXPECT_EQ(h.LastConnected, INT64_MIN);
  EXPECT_NE(codec::encodeRecord(h).find(R"("updatedAt":9223372036854775807)"), std::string::npos);
  // A wrong type is an error, but the members around it are still read.
  for (const char* bad : {R"({"port":1.5,"name":"x"})", R"({"port":"22","name":"x"})",
                          R"({"port":18446744073709551615,"name":"x"})"}) {
    Host b;
    EXPECT_FALSE(codec::decode(bad, b)) << bad;
    EXPECT_EQ(b.Name, "x") << bad;
    EXPECT_EQ(b.Port, 0) << bad;
  }
}

TEST(Codec, EscapesMarkupCharactersAndReadsOnlyTheFirstValue) {
  Host h;
  h.Name = "<img src=x onerror=alert(1)>&";
  std::string out = codec::encodeRecord(h);
  EXPECT_NE(out.find(R"("name":"\u003cimg src=x onerror=alert(1)\u003e\u0026")"),
            std::string::npos);
  Host back = decodeHost(out);
  EXPECT_EQ(back.Name, h.Name);
  // Only the first of two concatenated objects is read.
  EXPECT_EQ(decodeHost(R"({"name":"first"} {"name":"second"})").Name, "first");
  // Empty text, blanks, a cut-off object, an array, a cut-off literal and a bare string all fail.
  for (const char* bad : {"", "   ", "{", "[1,2]", "nul", "\"text\""}) {
    Host b;
    EXPECT_FALSE(codec::decode(bad, b)) << bad;
  }
}

TEST(Codec, StringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain é €", "\"plain é €\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f\x01\x1f", R"("\n\r\t\u0008\u000c\u0001\u001f")"},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"bad\xFF"
       "byte\xC3",
       R"("bad\ufffdbyte\ufffd")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    codec::writeString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
    // The tree writer and the record writer agree.
    EXPECT_EQ(codec::encode(json::string(c.in)), c.out) << c.in;
  }
  Host h;
  h.Name = "a\x01<";
  h.KeyID = "";
  // With a control byte, a markup character and an empty optional present, the record writer and
  // the tree writer must still produce the same text.
  EXPECT_EQ(codec::encodeRecord(h), codec::encode(codec::toJSON(h)));
}

TEST(Codec, NewIdentifiersAreVersionFourUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = newID();
    // Each id has 36 characters with hyphens at 8, 13, 18 and 23, and lowercase hex elsewhere;
    // position 14 is version 4, position 19 is one of 8, 9, a, b, and all 200 ids differ.
    ASSERT_EQ(id.size(), 36u);
    for (int k = 0; k < 36; ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23)
        ASSERT_EQ(id[k], '-') << id;
      else
        ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(id[k])) && !std::isupper(id[k])) << id;
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
