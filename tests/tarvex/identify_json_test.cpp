// The identify JSON object: key order, nulls, escaping, UTF-8 passthrough and repair of invalid bytes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "load.h"

using namespace tarvex;

// Every optional field left unset comes out as null, supported defaults to false, and the keys
// keep one fixed order; the quote, backslash and newline in the error are written as escape
// sequences.
TEST(IdentifyJson, FailedIdentification) {
    Identification failed;
    failed.error = "'a \"quoted\"\\path\n' is not an Xbox disc image";
    EXPECT_EQ(identify_json(failed),
              "{\"ok\":false,\"error\":\"'a \\\"quoted\\\"\\\\path\\n' is not an Xbox disc image\",\"source\":null,"
              "\"xbe_sha1\":null,\"title\":null,\"title_id\":null,\"supported\":false,\"profile\":null}");
}

TEST(IdentifyJson, SupportedAndUnsupported) {
    Identification id;
    id.ok = true;
    id.source = "redump";
    id.xbe_sha1 = "0123456789abcdef0123456789abcdef01234567";
    id.title = "Zr4 \xC3\xA9preuve";
    id.title_id = "0000ABCD";
    id.supported = true;
    id.profile = "zr4 demo";
    std::ostringstream out;
    // serialize_identify writes the same text that identify_json returns, but into a stream, and
    // reports whether writing succeeded; the title's multi-byte UTF-8 sequence is copied through
    // without escaping.
    ASSERT_TRUE(serialize_identify(id, out));
    EXPECT_EQ(out.str(),
              "{\"ok\":true,\"error\":null,\"source\":\"redump\",\"xbe_sha1\":\"0123456789abcdef0123456789abcdef01234567\","
              "\"title\":\"Zr4 \xC3\xA9preuve\",\"title_id\":\"0000ABCD\",\"supported\":true,\"profile\":\"zr4 demo\"}");
    id.supported = false;
    id.profile.reset();
    // An empty title is still written as an empty string rather than null, while the reset profile
    // becomes null.
    id.title = "";
    EXPECT_NE(identify_json(id).find("\"title\":\"\",\"title_id\":\"0000ABCD\",\"supported\":false,\"profile\":null}"),
              std::string::npos);
}

TEST(IdentifyJson, InvalidUtf8IsReplacedNotFatal) {
    Identification failed;
    failed.error = "'caf\xE9\xFF.iso' is not an Xbox disc image";
    const std::string text = identify_json(failed);
    // Each of the two invalid bytes becomes its own three-byte replacement character, so two input
    // bytes turn into six output bytes.
    EXPECT_NE(text.find("'caf\xEF\xBF\xBD\xEF\xBF\xBD.iso'"), std::string::npos) << text;
    const auto parsed = nlohmann::json::parse(text);  // valid JSON again
    EXPECT_EQ(parsed["ok"], false);
}

TEST(IdentifyJson, DigestText) {
    const std::string abc = "abc";
    EXPECT_EQ(sha1_hex({reinterpret_cast<const uint8_t*>(abc.data()), abc.size()}),
              "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1_hex({}), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    // hex_bytes writes two lower-case digits per byte and keeps leading zeros, so 0x00 and 0x0f
    // give 00 and 0f.
    const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(hex_bytes(bytes), "000fa0ff");
}
