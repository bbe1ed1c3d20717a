// Cross-checks the codecs against the reference protocol-buffer compiler: the
// fixtures (text format, one per message, every field set) are turned into
// bytes by `protoc --encode`; decoding and encoding them again must give the
// same bytes, and `protoc --decode` of our encoding must give the fixture back.
//
// The compiler is slow to start, so all fixtures travel in one container
// message (one field per message type) and it runs three times in all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "measurement/proto/ProtoTestSupport.h"
#include "measurement/proto/ProtocRunner.h"

namespace {

using prototest::bytesOf;
using prototest::Captured;
using prototest::Protoc;
using prototest::readFile;
using prototest::Record;
using prototest::stringOf;
using prototest::Wire;

// The fixture as our codecs give it back: tag 5 of every DiagnosticSignal has no cell and is dropped.
std::string withoutDroppedFields(const std::string& text, bool topIsSignal) {
  std::istringstream in(text);
  std::string line, out;
  std::vector<std::string> blocks;
  while (std::getline(in, line)) {
    std::size_t start = line.find_first_not_of(' ');
    std::string body = start == std::string::npos ? "" : line.substr(start);
    bool inSignal = blocks.empty() ? topIsSignal : blocks.back() == "diagnostic_signals";
    if (body.rfind("field_5: ", 0) == 0 && inSignal) continue;
    if (body.size() > 2 && body.compare(body.size() - 2, 2, " {") == 0) blocks.push_back(body.substr(0, body.size() - 2));
    if (body == "}" && !blocks.empty()) blocks.pop_back();
    out += line + "\n";
  }
  return out;
}

bool isSignal(const nano::MessageSchema& schema) { return schema.messageId == std::string("DiagnosticSignal"); }

// Text of the container holding each given message text (by schema position).
std::string containerText(const std::map<std::size_t, std::string>& texts) {
  std::string out;
  for (const auto& [i, text] : texts) {
    out += "m" + std::to_string(i) + " {\n";
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out += "  " + line + "\n";
    out += "}\n";
  }
  return out;
}

// The message texts of a container's text, by schema position.
std::map<std::size_t, std::string> splitContainerText(const std::string& text) {
  std::map<std::size_t, std::string> out;
  std::istringstream in(text);
  std::string line;
  std::size_t current = 0;
  while (std::getline(in, line)) {
    if (line.size() > 1 && line[0] == 'm' && line.back() == '{') {
      current = std::stoul(line.substr(1));
      out[current];
    } else if (line != "}") {
      out[current] += line.substr(2) + "\n";
    }
  }
  return out;
}

// The message bytes of a container's encoding, by schema position.
std::map<std::size_t, std::string> splitContainerBytes(const std::string& bytes) {
  std::map<std::size_t, std::string> out;
  std::size_t pos = 0;
  auto varint = [&] {
    std::uint64_t v = 0;
    for (int shift = 0; pos < bytes.size(); shift += 7) {
      auto b = static_cast<std::uint8_t>(bytes[pos++]);
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    return v;
  };
  while (pos < bytes.size()) {
    std::uint64_t key = varint();
    std::uint64_t length = varint();
    out[static_cast<std::size_t>((key >> 3) - 1)] = bytes.substr(pos, static_cast<std::size_t>(length));
    pos += static_cast<std::size_t>(length);
  }
  return out;
}

// Checks the given fixtures (by schema position) against the compiler.
void crossCheck(Protoc& protoc, const std::map<std::size_t, std::string>& fixtures) {
  std::map<std::size_t, std::string> expected;
  for (const auto& [i, text] : fixtures) expected[i] = withoutDroppedFields(text, isSignal(*nano::kAllSchemas[i]));
  std::string wire, expectedWire, decoded;
  ASSERT_TRUE(protoc.run("encode", "crosscheck.All", containerText(fixtures), wire)) << wire;
  ASSERT_TRUE(protoc.run("encode", "crosscheck.All", containerText(expected), expectedWire)) << expectedWire;
  std::map<std::size_t, std::string> inputs = splitContainerBytes(wire);
  std::map<std::size_t, std::string> references = splitContainerBytes(expectedWire);
  ASSERT_EQ(fixtures.size(), inputs.size());

  Captured captured;
  Wire ours;
  for (const auto& [i, input] : inputs) {
    const nano::MessageSchema& schema = *nano::kAllSchemas[i];
    SCOPED_TRACE(schema.fullName);
    Record record(schema);
    ASSERT_TRUE(record.decode(bytesOf(input)));
    std::int32_t length = 0;
    std::vector<std::uint8_t> encoded = record.encode(&length);
    EXPECT_EQ(static_cast<std::int32_t>(references[i].size()), length);
    EXPECT_TRUE(stringOf(encoded) == references[i]) << "our encoding differs from the reference encoding";
    ours.bytes(static_cast<std::uint32_t>(i + 1), encoded);

    // A deep copy encodes the same, also once the original is gone.
    MessageInfo* copy = nullptr;
    ASSERT_TRUE(schema.copy(&copy, record.get()));
    record.decode({});
    std::uint8_t* out = nullptr;
    std::int32_t copied = nano::encodeMessage(schema, copy, &out);
    EXPECT_EQ(encoded, std::vector<std::uint8_t>(out, out + (copied > 0 ? copied : 0)));
    std::free(out);
    schema.free(copy);
  }
  EXPECT_EQ("", captured.takeOutput());

  ASSERT_TRUE(protoc.run("decode", "crosscheck.All", stringOf(ours.data()), decoded)) << decoded;
  std::map<std::size_t, std::string> texts = splitContainerText(decoded);
  for (const auto& [i, text] : expected) {
    SCOPED_TRACE(nano::kAllSchemas[i]->fullName);
    EXPECT_EQ(text, texts[i]);
  }
}

TEST(ProtocCrossCheckTest, EveryFixtureSurvivesDecodeAndEncode) {
  std::map<std::size_t, std::string> fixtures;
  for (std::size_t i = 0; i < nano::kSchemaCount; ++i) {
    const nano::MessageSchema& schema = *nano::kAllSchemas[i];
    std::string fixture = readFile(std::string(TV_PROTO_TESTDATA) + "/" + schema.fullName + ".txtpb");
    EXPECT_FALSE(fixture.empty()) << "no fixture for " << schema.fullName;
    fixtures[i] = fixture;
  }
  Protoc protoc;
  crossCheck(protoc, fixtures);
}

std::size_t positionOf(const nano::MessageSchema& schema) {
  for (std::size_t i = 0; i < nano::kSchemaCount; ++i) {
    if (nano::kAllSchemas[i] == &schema) return i;
  }
  return nano::kSchemaCount;
}

TEST(ProtocCrossCheckTest, LongestStringAndDeepestNesting) {
  std::map<std::size_t, std::string> fixtures;
  // The longest string a decode accepts: 1 MiB.
  fixtures[positionOf(nano::kSchemaSetting)] = "name: \"big\"\nvalue: \"" + std::string(nano::kMaxStringLength, 'v') + "\"\n";
  // Entities nested as deep as a decode accepts.
  std::string open, close;
  for (int level = 1; level < nano::kMaxNestingDepth; ++level) {
    std::string indent(static_cast<std::size_t>(level - 1) * 2, ' ');
    open += indent + "type: 1\n" + indent + "value {\n";
    close = indent + "}\n" + close;
  }
  std::string deepest(static_cast<std::size_t>(nano::kMaxNestingDepth - 1) * 2, ' ');
  fixtures[positionOf(nano::kSchemaRuntimeEntity)] = open + deepest + "string_value: \"leaf\"\n" + close;
  Protoc protoc;
  crossCheck(protoc, fixtures);
}

// Sub-messages whose lengths sit on both sides of the one- and two-byte
// length prefixes, at every level of nesting, and a present empty one.
TEST(ProtocCrossCheckTest, SubMessageLengthsAcrossPrefixWidths) {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 100; n <= 130; ++n) lengths.push_back(n);
  for (std::size_t n = 16350; n <= 16390; n += 5) lengths.push_back(n);
  std::string batch;
  for (std::size_t n : lengths) {
    batch += "bundles {\n"
             "  events {\n"
             "    params {\n"
             "      name: \"n\"\n"
             "      string_value: \"" + std::string(n, 'v') + "\"\n"
             "      param_value {\n"
             "        name: \"inner\"\n"
             "        param_value {\n"
             "          int_value: -1\n"
             "        }\n"
             "      }\n"
             "    }\n"
             "    name: \"e\"\n"
             "  }\n"
             "  ad_campaign_info {\n"
             "  }\n"
             "}\n";
  }
  std::map<std::size_t, std::string> fixtures;
  fixtures[positionOf(nano::kSchemaMeasurementBatch)] = batch;
  Protoc protoc;
  crossCheck(protoc, fixtures);
}

}  // namespace
