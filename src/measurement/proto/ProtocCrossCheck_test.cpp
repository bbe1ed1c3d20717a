// Cross-checks the codecs against the reference protocol-buffer compiler: the
// fixtures (text format, one per message, every field set) are turned into
// bytes by `protoc --encode`; decoding and encoding them again must give the
// same bytes, and `protoc --decode` of our encoding must give the fixture back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "measurement/proto/ProtoTestSupport.h"
#include "testsupport/TestHome.h"

namespace {

using prototest::Captured;
using prototest::Record;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

std::string directoryOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

class Protoc {
 public:
  // Runs `protoc --encode` or `--decode` on the input; false (with its error text) when it fails.
  bool run(const char* mode, const std::string& fullName, const std::string& input, std::string& output) {
    const std::string in = dir_.path() + "/in", out = dir_.path() + "/out", err = dir_.path() + "/err";
    writeFile(in, input);
    std::string definition = TV_PROTO_DEFINITION;
    std::string command = "protoc --" + std::string(mode) + "=zadivuredozuro." + fullName + " -I '" +
                          directoryOf(definition) + "' '" + definition + "' < '" + in + "' > '" + out + "' 2> '" +
                          err + "'";
    int status = std::system(command.c_str());
    output = readFile(status == 0 ? out : err);
    return status == 0;
  }

 private:
  testsupport::TempDir dir_;
};

std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }
std::string stringOf(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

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
    if (body == "}") blocks.pop_back();
    out += line + "\n";
  }
  return out;
}

// One message: the fixture's bytes decode and encode to the bytes of what we keep, and back to its text.
void crossCheck(Protoc& protoc, const nano::MessageSchema& schema, const std::string& fixture) {
  std::string wire, expectedWire, text;
  ASSERT_TRUE(protoc.run("encode", schema.fullName, fixture, wire)) << wire;
  std::string expected = withoutDroppedFields(fixture, schema.messageId == std::string("DiagnosticSignal"));
  ASSERT_TRUE(protoc.run("encode", schema.fullName, expected, expectedWire)) << expectedWire;

  Captured captured;
  Record record(schema);
  ASSERT_TRUE(record.decode(bytesOf(wire)));
  std::int32_t length = 0;
  std::vector<std::uint8_t> ours = record.encode(&length);
  ASSERT_EQ(static_cast<std::int32_t>(expectedWire.size()), length);
  EXPECT_TRUE(stringOf(ours) == expectedWire) << "our encoding differs from the reference encoding";
  ASSERT_TRUE(protoc.run("decode", schema.fullName, stringOf(ours), text)) << text;
  EXPECT_EQ(expected, text);

  // A deep copy encodes the same, also once the original is gone.
  MessageInfo* copy = nullptr;
  ASSERT_TRUE(schema.copy(&copy, record.get()));
  record.decode({});
  std::uint8_t* out = nullptr;
  std::int32_t copied = nano::encodeMessage(schema, copy, &out);
  EXPECT_EQ(ours, std::vector<std::uint8_t>(out, out + (copied > 0 ? copied : 0)));
  std::free(out);
  schema.free(copy);
  EXPECT_EQ("", captured.takeOutput());
}

class ProtocCrossCheckTest : public testing::TestWithParam<const nano::MessageSchema*> {};

TEST_P(ProtocCrossCheckTest, FixtureSurvivesDecodeAndEncode) {
  const nano::MessageSchema& schema = *GetParam();
  std::string fixture = readFile(std::string(TV_PROTO_TESTDATA) + "/" + schema.fullName + ".txtpb");
  ASSERT_FALSE(fixture.empty()) << "no fixture for " << schema.fullName;
  Protoc protoc;
  crossCheck(protoc, schema, fixture);
}

std::vector<const nano::MessageSchema*> allSchemas() {
  return std::vector<const nano::MessageSchema*>(nano::kAllSchemas, nano::kAllSchemas + nano::kSchemaCount);
}

INSTANTIATE_TEST_SUITE_P(Messages, ProtocCrossCheckTest, testing::ValuesIn(allSchemas()),
                         [](const testing::TestParamInfo<const nano::MessageSchema*>& info) {
                           return std::string(info.param->messageId);
                         });

TEST(ProtocCrossCheckLargeTest, LongestStringAndDeepestNesting) {
  Protoc protoc;
  // The longest string a decode accepts: 1 MiB.
  crossCheck(protoc, nano::kSchemaSetting,
             "name: \"big\"\nvalue: \"" + std::string(nano::kMaxStringLength, 'v') + "\"\n");
  // Entities nested as deep as a decode accepts.
  std::string open, close;
  for (int level = 1; level < nano::kMaxNestingDepth; ++level) {
    std::string indent(static_cast<std::size_t>(level - 1) * 2, ' ');
    open += indent + "type: 1\n" + indent + "value {\n";
    close = indent + "}\n" + close;
  }
  std::string deepest(static_cast<std::size_t>(nano::kMaxNestingDepth - 1) * 2, ' ');
  crossCheck(protoc, nano::kSchemaRuntimeEntity, open + deepest + "string_value: \"leaf\"\n" + close);
}

}  // namespace
