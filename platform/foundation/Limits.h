#pragma once
// Every depth and size cap of the readers, writers and walks of outside input,
// in one place: each limit is named once, here, with the reason for its
// value; the code that enforces it, its tests and the fuzz targets take it
// from here, so that a reader and the writer that must agree with it cannot
// drift apart. Constants only: nothing here is made at start-up or destroyed
// at exit.

#include <cstddef>
#include <cstdint>

namespace ns::limits {

// ---------------------------------------------------------------------------
// Walks over values (equality, hashing, description, release, the writers
// and deepEquals)

// A walk over a value recurses while it is at most this many levels deep,
// which covers values of ordinary depth; below that it goes on with a stack
// of its own (on the heap), so that however deep a value is nested, the
// thread's stack holds at most this many of its levels: a few KiB, on the
// smallest stack a thread is given (64 KiB in the depth tests). Values that
// deep are rare: the switch costs them a vector and nothing else.
inline constexpr int kRecursiveLevels = 16;
// A value's description is written down to this many levels of containers
// and objects that hold values, and ends with a marker where one more would
// begin: a log line or an error message has no use for more, and a value
// nested a million levels deep would otherwise describe as megabytes.
inline constexpr std::size_t kDescribedDepth = 512;

// ---------------------------------------------------------------------------
// JSON

// Arrays and objects nest at most this deep in JSON read (by default) and
// written: what the writer writes, the reader reads back. Far deeper than
// any document of the servers or of our own files.
inline constexpr std::size_t kJSONDepth = 512;

// ---------------------------------------------------------------------------
// Keyed archives

// Arrays, dictionaries and objects nest at most this deep in an archive,
// written and read: archives hold a few levels of the system's own records.
inline constexpr std::size_t kArchiveDepth = 64;
// The largest archive read: the archives kept are a few KiB.
inline constexpr std::size_t kArchiveBytes = std::size_t{4} << 20;

// ---------------------------------------------------------------------------
// The standard message codec (plugin channels)

// Lists, maps and custom values nest at most this deep in what the platform
// reads from the Dart side: far past any message the plugins' Dart code
// sends, and shallow enough that the writer, which recurses once per level,
// stays within any thread's stack.
inline constexpr int kChannelReadDepth = 128;
// The levels a reply may put around a value it was given: a host API's
// reply list, and the map that answers a getAll.
inline constexpr int kReplyEnvelopeLevels = 2;
// The writer takes what the reader took inside the deepest reply envelope,
// so that nothing the Dart side can send makes a reply that cannot be
// written.
inline constexpr int kChannelWriteDepth = kChannelReadDepth + kReplyEnvelopeLevels;
// The Dart end reads whatever the platform's writer writes: its codec has no
// cap of the platform's, and the stand-in of it reads with the writer's cap.
inline constexpr int kDartReadDepth = kChannelWriteDepth;

// ---------------------------------------------------------------------------
// The scripted Dart side

// Scripts larger than this are refused: a script is a list of messages to
// send, kilobytes long.
inline constexpr std::size_t kDartScriptBytes = std::size_t{64} << 20;
// Nesting of a script's JSON text: scripts are written by hand, a few
// levels deep. It holds a value as deep as the Dart end reads
// (kDartReadDepth) written with lists and maps of string keys, which take
// one level of JSON each; maps of other keys take three in the tagged form.
inline constexpr std::size_t kDartScriptDepth = 256;

// ---------------------------------------------------------------------------
// Files the system reads

// The bundle's Info.plist: a few KiB of keys.
inline constexpr std::size_t kInfoPlistBytes = std::size_t{16} << 20;
// The options file (RarureService-Info.plist): a few keys; a larger file is
// not read.
inline constexpr std::size_t kOptionsFileBytes = std::size_t{1} << 20;
// The same file as the measurement engine reads it for its settings.
inline constexpr std::size_t kMeasurementSettingsFileBytes = std::size_t{1} << 20;
// A stored heartbeats bundle: a few KiB; more is not a bundle and is not read.
// It nests five levels deep in its JSON; anything much deeper is not one.
inline constexpr std::size_t kHeartbeatStorageBytes = std::size_t{4} << 20;
inline constexpr std::size_t kHeartbeatStorageDepth = 16;
// The legacy installation identifier's marker file is small; anything
// larger is not the legacy library's.
inline constexpr std::size_t kLegacyIIDFileBytes = std::size_t{1} << 20;
// The persisted state of the measurement engine: a few dozen keys.
inline constexpr std::size_t kPersistedStateBytes = std::size_t{4} << 20;
// A receipt is a few KiB per thousand purchases; a file this large is no
// receipt.
inline constexpr std::size_t kReceiptBytes = std::size_t{64} << 20;
// The scripted store's description is a small file of our own; anything
// larger is not one.
inline constexpr std::size_t kScriptedStoreDescriptionBytes = std::size_t{4} << 20;

// ---------------------------------------------------------------------------
// Network replies and inflated data

// An HTTP response head: a few hundred bytes in a few dozen fields.
inline constexpr std::size_t kResponseHeadBytes = 256 * 1024;
inline constexpr std::size_t kResponseHeadFields = 1000;
// The largest response body (after decoding) a task accepts by default.
inline constexpr std::size_t kResponseBodyBytes = std::size_t{64} << 20;
// Data expanded from gzip or zlib, unless the caller sets less: every
// legitimate payload (upload bodies, stored bundles, experiment replies,
// header values) is far smaller; a hostile reply cannot make us allocate
// more.
inline constexpr std::size_t kInflatedBytes = std::size_t{64} << 20;
// A heartbeat header value expands to a few KiB of JSON three levels deep;
// nothing legitimate comes near these.
inline constexpr std::size_t kHeartbeatHeaderInflatedBytes = std::size_t{1} << 20;
inline constexpr std::size_t kHeartbeatHeaderDepth = 8;
// The installations service's replies are a few hundred bytes of shallow
// JSON; a longer or deeper one is not read (the depth keeps hostile nesting
// cheap). An expiry of 18 digits always fits a 64-bit integer (about 3e10
// years).
inline constexpr std::size_t kInstallationsReplyBytes = 64 * 1024;
inline constexpr std::size_t kInstallationsReplyDepth = 32;
inline constexpr std::size_t kInstallationsExpiryDigits = 18;
// A request's or reply's body shown in a log line with its secrets hidden:
// one deeper than this is shown by its size alone.
inline constexpr std::size_t kInstallationsLoggedBodyDepth = 64;
// The deferred deep link's reply: one small JSON object.
inline constexpr std::size_t kDeepLinkReplyBytes = 64 * 1024;
inline constexpr std::size_t kDeepLinkReplyDepth = 16;

// ---------------------------------------------------------------------------
// Replies of the measurement services (each transfer stops at its cap; a
// longer body fails the exchange)

// The upload's reply: its status alone decides and its body is never read,
// so a long one is cut here rather than held up to the client's own limit.
inline constexpr std::size_t kUploadReplyBytes = 64 * 1024;
// A set-membership reply is one short value.
inline constexpr std::size_t kSetMembershipReplyBytes = 64 * 1024;
// The search-ad attribution answer is one small JSON object.
inline constexpr std::size_t kSearchAdReplyBytes = 64 * 1024;
// The remote configuration: room for the largest configuration the database
// stores (VUZDatabaseMaxRemoteConfigBytes, 1 MiB) and its audience
// definitions, which are stored apart.
inline constexpr std::size_t kRemoteConfigReplyBytes = std::size_t{2} << 20;
// The experiments reply, expanded: a few flags per SDK; anything near this
// is no reply of the service.
inline constexpr std::size_t kExperimentsReplyBytes = std::size_t{1} << 20;

// ---------------------------------------------------------------------------
// Measurement wire messages

// The longest string or bytes value a decode accepts: event parameters and
// properties are at most a few hundred characters.
inline constexpr std::size_t kMessageStringBytes = 1048576;
// How deep messages may nest through lists in a decoded input: the schema
// nests a few levels.
inline constexpr int kMessageDepth = 100;
// The quick check that a stored event holds only what the writers write (so
// that it is read without a decode) follows nested parameter values this
// deep, by recursion; a deeper one is left to the decoder, which reads it
// within kMessageDepth as any other. Parameters nest a level or two.
inline constexpr int kPlainEventParamDepth = 8;
static_assert(kPlainEventParamDepth < kMessageDepth);
// A value printed in a log line's context is cut to this many bytes: a
// value logged as it was passed (an event parameter of 100 KB, say) would
// make each of its lines that long, and the lines waiting for the log as
// large as the values the callers pass.
inline constexpr std::size_t kLoggedContextBytes = 1024;

// ---------------------------------------------------------------------------
// Pixie programs (a server's; every bound ends the run with one error)

// The instructions of one load or one handled event.
inline constexpr std::int32_t kPixieInstructions = 1000000;
// Nested statement evaluations, function calls included: each takes native
// stack.
inline constexpr std::uint32_t kPixieEvaluationDepth = 400;
// Nesting of a program entity at conversion.
inline constexpr std::uint32_t kPixieEntityDepth = 200;
// Live bytes of one runtime's values.
inline constexpr std::uint64_t kPixieHeapBytes = std::uint64_t{64} << 20;
// Code units and slots copied, compared, parsed, visited or converted in one
// run, so that no single instruction can take long.
inline constexpr std::uint64_t kPixieWork = std::uint64_t{256} << 20;
// The longest string (UTF-16 code units) and array (slots).
inline constexpr std::uint32_t kPixieStringLength = std::uint32_t{1} << 20;
inline constexpr std::uint32_t kPixieArrayLength = std::uint32_t{1} << 20;
// One regular-expression match: its steps (one is about ten thousand moves
// of the matcher) and its backtracking memory.
inline constexpr std::uint32_t kPixiePatternSteps = 1000;
inline constexpr std::uint32_t kPixiePatternStackBytes = std::uint32_t{4} << 20;
// A program to load: entities (statements and literals, activities
// included) and bytes of names and string literals. A program of this size
// converts to a few tens of megabytes at most; real ones are far smaller.
inline constexpr std::uint32_t kPixieProgramNodes = std::uint32_t{1} << 18;
inline constexpr std::uint32_t kPixieProgramTextBytes = std::uint32_t{4} << 20;

// ---------------------------------------------------------------------------
// Audience conditions (a server's regular expressions, matched against event
// parameters and user properties)

// One match: its steps (one is about ten thousand moves of the matcher) and
// its backtracking memory. A condition is a short pattern over a short
// value; a pattern that backtracks past these fails its condition.
inline constexpr std::int32_t kAudienceRegexSteps = 100;
inline constexpr std::int32_t kAudienceRegexStackBytes = std::int32_t{1} << 20;

// ---------------------------------------------------------------------------
// Fuzz targets

// What the inflation target lets an input expand to: far past what its small
// inputs legitimately hold, small enough for hundreds of runs a second.
inline constexpr std::size_t kFuzzInflatedBytes = std::size_t{1} << 20;
// The scripted Dart side's target reads back the tagged JSON it printed of a
// value as deep as the Dart end reads (kDartReadDepth): up to three levels
// of JSON for each level of the value.
inline constexpr std::size_t kFuzzTaggedJSONDepth = 1024;
static_assert(kFuzzTaggedJSONDepth >= 3 * kDartReadDepth + 1);

// ---------------------------------------------------------------------------
// Property lists and preferences

// Containers nested in one property list, read or written (the outermost is
// level 1). Far past what preferences and bundles nest (the Dart side's
// messages nest at most 130 levels); the readers and writers keep a stack of
// their own, and a cap keeps what a file can make the walks over the value
// read (equality, hashing, release) do to what the app may store.
inline constexpr std::size_t kPropertyListMaxDepth = 512;

// What one property list may hold, whoever wrote its file and however small
// the file is: its strings, keys and data, counted at every occurrence in the
// bytes the binary form gives them (one a character of ASCII text, two a
// UTF-16 unit of other text, one a byte of data), and every object at every
// occurrence (containers, scalars and dictionary keys) at
// kPropertyListObjectBytes each. Reader and writer share it, so that what
// the writer takes reads back: a standard writer stores an equal string once
// and refers to it from every place, and such a file stands for all of them.
// Decoded, a value holds its own copy of every string and data occurrence,
// so the budget is what it costs in memory, and the reader takes a small
// multiple of it at most. 32 MiB: twenty times a value the Dart side may set
// and must read back (400 copies of a 4 KB text, 1.6 MB), and half of what a
// binary file of 3,585 bytes can stand for through shared references
// (65 MB), which is refused before anything is built of it.
inline constexpr std::uint64_t kPropertyListBudgetBytes = std::uint64_t{32} << 20;

// What an object costs in kPropertyListBudgetBytes: about what one takes once
// decoded, so that a file of shared containers standing for millions of
// objects is refused rather than expanded. The budget holds 262,144
// objects, which the host reads in well under a second and 128 MB; a binary
// file's table of more objects is refused before it is read.
inline constexpr std::uint64_t kPropertyListObjectBytes = 128;

// The largest binary property list read: the binary form is read whole.
// Within the budget a file is never larger than twice it (its text as
// UTF-16 where it is ASCII: two bytes of the file for one of the budget;
// every object and reference far less than its 128), so no domain within
// the budget is refused for its file. XML files have no such limit: they are
// read as they stream, the budget counted as they come, in time linear in
// their size (a standard writer may spend five bytes of XML on one of text,
// "&amp;", and forty on a byte of data nested deep; a cap would refuse a
// domain within the budget for the file a writer chose for it).
inline constexpr std::size_t kPropertyListBinaryFileBytes = 2 * kPropertyListBudgetBytes;

// What the XML parser may hold for one document at once: its buffer of
// unread input (a file comes in pieces of 64 KiB; a document held in memory
// whole when it is at most half this, else in such pieces), its stack of
// open elements and its tables. A document of any writer of property lists needs
// a few hundred KiB at most (text streams through in pieces); one whose
// single token (a comment, a tag) is larger is refused, which also bounds the
// time the parser spends reading such a token again as its pieces arrive.
inline constexpr std::size_t kPropertyListXMLParserBytes = std::size_t{4} << 20;

// The largest preferences domain file read whole or written: a binary one
// (the form the preferences write), within the budget always smaller. XML
// files a standard writer left are read as they stream, whatever their size
// (see kPropertyListBinaryFileBytes).
inline constexpr std::size_t kPreferencesMaxFileBytes = kPropertyListBinaryFileBytes;

}  // namespace ns::limits
