// The configuration reader over real files: every rule and message as a table of cases.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "config/configure.h"
#include "config/configure_schema.h"
#include "config/reader.h"
#include "test_dir.h"

namespace tidemark::config {
namespace {

using testing::TempDir;

// Checks how the configuration reader turns text into a filled Configure record or an error
// message. Rows of a table are written to a temporary file, loaded through LoadConfigure, and
// compared by exact error text or by a callback on the record. Separate tests cover a missing
// file, a directory, unnamed text and a file generated from the schema. A second table calls the
// integer parsers directly with different base modes and widths, and the last test feeds the
// corpus files through ReadStringInto. No Configure is shared between cases, so results do not
// depend on test order.
struct ReadCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores, as GoogleTest requires.
  const char* name;
  // A std::string rather than a character pointer, because some rows hold NUL bytes. Those rows
  // pass an explicit length: 9 for "[Agent]", the newline and one NUL. Without the length the text
  // would end before the NUL.
  std::string text;
  // Expected error text with "$F" standing for the file path; empty means success.
  std::string error;
  // Runs after an expected failure as well as after success, so a row can also state what a failed
  // load leaves behind. A nullptr here gives an empty function, which is skipped.
  std::function<void(const Configure&)> check;
};

// Puts the real path in place of each "$F", since the temporary directory is known only at run
// time. With the path /t/agent.conf, "$F:2:4: x" becomes "/t/agent.conf:2:4: x".
std::string Expand(std::string s, const std::string& path) {
  // The search resumes after the inserted path, not at its start. A path that itself contained
  // "$F" would otherwise be expanded again and again without end.
  for (size_t p = s.find("$F"); p != std::string::npos; p = s.find("$F", p + path.size())) s.replace(p, 2, path);
  return s;
}

class ReaderTable : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReaderTable, ReadsOrFailsWithMessage) {
  const ReadCase& c = GetParam();
  TempDir dir;
  // The text goes through a real file, and the same path is later used for Expand, so positions in
  // messages can be compared in full.
  const std::string path = dir.Write("agent.conf", c.text);
  Configure cfg;
  Status st = LoadConfigure(cfg, path);
  // An empty error text selects the success branch, so a row that should fail must spell out its
  // whole message; the comparison below is exact, not a search for a part.
  if (c.error.empty()) {
    ASSERT_TRUE(st.ok()) << st.error().text;
  } else {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, Expand(c.error, path));
  }
  if (c.check) c.check(cfg);
}

const ReadCase kCases[] = {
    {"LowerCaseSection", "[agent]\nmaxcpus = 4\n", "", [](const Configure& c) { EXPECT_EQ(c.Agent.MaxCpus, 4); }},
    {"UpperCaseSection", "[AGENT]\nMAXCPUS=4", "", [](const Configure& c) { EXPECT_EQ(c.Agent.MaxCpus, 4); }},
    {"DashDoesNotMatchMissingUnderscore", "[Agent]\nmax-cpus = 4\n",
     "invalid variable: section \"Agent\" subsection \"\" variable \"max-cpus\"", nullptr},
    {"UnderscoreIsIllegal", "[Agent]\nMax_Cpus = 4\n", "$F:2:4: illegal character U+005F '_'", nullptr},
    {"DashedSectionNameFails", "[flow-control]\nQPS = 1\n", "invalid section: section \"flow-control\"", nullptr},
    {"QuotedValueWithBlankAndComment", "[Log]\nLogPath = \"/data/log dir\" # where logs go\n", "",
     [](const Configure& c) { EXPECT_EQ(c.Log.LogPath, "/data/log dir"); }},
    {"QuotesAroundPartOfValue", "[Agent]\nType = a\"b c\"d\n", "", [](const Configure& c) { EXPECT_EQ(c.Agent.Type, "ab cd"); }},
    {"SemicolonStartsComment", "[Agent]\nType = a;b\n", "", [](const Configure& c) { EXPECT_EQ(c.Agent.Type, "a"); }},
    {"SemicolonInsideQuotes", "[Agent]\nType = \"a;b\"\n", "", [](const Configure& c) { EXPECT_EQ(c.Agent.Type, "a;b"); }},
    {"HashInsideQuotesThenComment", "[Agent]\nType = \"a#b\" ; note\n", "",
     [](const Configure& c) { EXPECT_EQ(c.Agent.Type, "a#b"); }},
    {"LineContinuationKeepsLeadingBlanks", "[Agent]\nType = ab\\\n   cd\n", "",
     [](const Configure& c) { EXPECT_EQ(c.Agent.Type, "ab   cd"); }},
    {"LineContinuationWithCarriageReturn", "[Agent]\r\nType = ab\\\r\ncd\r\n", "",
     [](const Configure& c) { EXPECT_EQ(c.Agent.Type, "abcd"); }},
    {"EscapesInsideQuotes", "[Agent]\nType = \"a\\tb\\n\\\"\\\\\"\n", "",
     [](const Configure& c) { EXPECT_EQ(c.Agent.Type, "a\tb\n\"\\"); }},
    {"TrailingBlanksDropped", "[Agent]\nType = agent \t \n", "", [](const Configure& c) { EXPECT_EQ(c.Agent.Type, "agent"); }},
    {"QuotedTrailingBlanksKept", "[Agent]\nType = \"agent \"\n", "",
     [](const Configure& c) { EXPECT_EQ(c.Agent.Type, "agent "); }},
    {"CrLfLines", "[Agent]\r\nType = agent\r\nMaxCpus = 3\r\n", "",
     [](const Configure& c) {
       // The carriage return must be dropped with the line end. If it stayed in the value, this
       // comparison would see an extra character after "agent".
       EXPECT_EQ(c.Agent.Type, "agent");
       EXPECT_EQ(c.Agent.MaxCpus, 3);
     }},
    {"BooleanAloneIsTrue", "[Agent]\nMixWoker\n", "", [](const Configure& c) { EXPECT_TRUE(c.Agent.MixWoker); }},
    {"BooleanOnAnyCase", "[Agent]\nMixWoker = On\n", "", [](const Configure& c) { EXPECT_TRUE(c.Agent.MixWoker); }},
    {"BooleanWords", "[Agent]\nMixWoker = YES\nMixWoker = off\n", "", [](const Configure& c) { EXPECT_FALSE(c.Agent.MixWoker); }},
    {"BooleanEmptyFails", "[Agent]\nMixWoker =\n", "failed to parse bool ``", nullptr},
    {"BooleanUnknownWordLowerCased", "[Agent]\nMixWoker = Maybe\n", "failed to parse bool `maybe`", nullptr},
    {"BooleanWithBackQuoteQuoted", "[Agent]\nMixWoker = a`b\n", "failed to parse bool \"a`b\"", nullptr},
    {"LeadingZeroIsDecimal", "[Agent]\nMaxCpus = 010\n", "", [](const Configure& c) { EXPECT_EQ(c.Agent.MaxCpus, 10); }},
    {"HexPrefix", "[Agent]\nMaxCpus = 0x10\n", "", [](const Configure& c) { EXPECT_EQ(c.Agent.MaxCpus, 16); }},
    {"NegativeHex", "[Agent]\nMaxCpus = -0x10\n", "", [](const Configure& c) { EXPECT_EQ(c.Agent.MaxCpus, -16); }},
    {"QuotedInteger", "[Agent]\nMaxCpus = \" 12 \"\n", "", [](const Configure& c) { EXPECT_EQ(c.Agent.MaxCpus, 12); }},
    {"UpperHexPrefixFails", "[Agent]\nMaxCpus = 0X10\n", "failed to parse \"0X10\" as int64: extra characters \"X10\"", nullptr},
    {"TrailingWordFails", "[Agent]\nMaxCpus = 8 cores\n", "failed to parse \"8 cores\" as int64: extra characters \"cores\"",
     nullptr},
    {"IntegerBlankFails", "[Agent]\nMaxCpus\n", "blank value not supported for type", nullptr},
    {"IntegerEmptyFails", "[Agent]\nMaxCpus =\n", "failed to parse \"\" as int64: EOF", nullptr},
    {"IntegerNotANumber", "[Agent]\nMaxCpus = abc\n", "failed to parse \"abc\" as int64: expected integer", nullptr},
    {"IntegerOverflow64", "[Agent]\nMaxCpus = 9223372036854775808\n",
     "failed to parse \"9223372036854775808\" as int64: strconv.ParseInt: parsing \"9223372036854775808\": value out of range",
     nullptr},
    {"IntegerMin64", "[Agent]\nMaxCpus = -9223372036854775808\n", "",
     [](const Configure& c) { EXPECT_EQ(c.Agent.MaxCpus, INT64_MIN); }},
    {"IntegerOverflow32", "[Agent]\nDispatchMaxRetryTimes = 2147483648\n",
     "failed to parse \"2147483648\" as int32: integer overflow on token 2147483648", nullptr},
    {"Integer32", "[Agent]\nDispatchMaxRetryTimes = -7\n", "",
     [](const Configure& c) { EXPECT_EQ(c.Agent.DispatchMaxRetryTimes, -7); }},
    {"HexWithoutDigits", "[Agent]\nMaxCpus = 0x\n",
     "failed to parse \"0x\" as int64: strconv.ParseInt: parsing \"0x\": invalid syntax", nullptr},
    {"ReloadableInteger", "[FlowControl]\nQPS = 0x20\n", "", [](const Configure& c) { EXPECT_EQ(c.FlowControl.QPS.load(), 32); }},
    {"ListCollectsEveryValue", "[Agent]\nMigrationTaskList = x\nMigrationTaskList = x\nMigrationTaskList = x\n", "",
     [](const Configure& c) { EXPECT_EQ(c.Agent.MigrationTaskList, (std::vector<std::string>{"x", "x", "x"})); }},
    {"ListBlankEmpties", "[Agent]\nMigrationTaskList = a\nMigrationTaskList = b\nMigrationTaskList\nMigrationTaskList = c\n", "",
     [](const Configure& c) { EXPECT_EQ(c.Agent.MigrationTaskList, (std::vector<std::string>{"c"})); }},
    {"RepeatedStringTakesLast", "[Agent]\nType = worker\nType = agent\n", "",
     [](const Configure& c) { EXPECT_EQ(c.Agent.Type, "agent"); }},
    {"EqualsWithNothingAssignsEmpty", "[Agent]\nType = agent\nType =\n", "", [](const Configure& c) { EXPECT_EQ(c.Agent.Type, ""); }},
    {"StringBlankFails", "[Agent]\nType\n", "blank value not supported for type", nullptr},
    {"SubsectionRejectedAtVariable", "[Agent \"x\"]\nType = agent\n",
     "invalid subsection: section \"Agent\" subsection \"x\"", nullptr},
    {"UnknownHeaderWithoutVariablesAccepted", "[Nosuch]\n[Agent]\nType = agent\n", "",
     [](const Configure& c) { EXPECT_EQ(c.Agent.Type, "agent"); }},
    {"UnknownSection", "[Nosuch]\nx = 1\n", "invalid section: section \"Nosuch\"", nullptr},
    {"UnknownVariableQuoted", "[Agent]\nWhat = 1\n", "invalid variable: section \"Agent\" subsection \"\" variable \"What\"",
     nullptr},
    {"VariableBeforeHeader", "Type = agent\n", "$F:1:1: expected section header", nullptr},
    {"OtherTokenBeforeHeader", "= x\n", "$F:1:1: expected section header", nullptr},
    {"StrayTokenInSection", "[Agent]\n= x\n", "$F:2:1: expected section header or variable declaration", nullptr},
    {"HeaderWithoutName", "[", "$F:1:2: expected section name", nullptr},
    {"HeaderWithoutBracket", "[Agent\n", "$F:1:7: expected subsection name or right bracket", nullptr},
    {"EmptySubsection", "[Agent \"\"]\n", "$F:1:8: empty subsection name", nullptr},
    {"SubsectionWithoutBracket", "[Agent \"x\" y]\n", "$F:1:12: expected right bracket", nullptr},
    {"TextAfterHeader", "[Agent] x\n", "$F:1:9: expected EOL, EOF, or comment", nullptr},
    {"CommentAfterHeader", "[Agent] # the agent\nType = agent ; role\n", "",
     [](const Configure& c) { EXPECT_EQ(c.Agent.Type, "agent"); }},
    {"NameWithoutEquals", "[Agent]\nType agent\n", "$F:2:6: expected '='", nullptr},
    {"UnterminatedValueQuote", "[Agent]\nType = \"abc\n", "$F:2:8: string not terminated", nullptr},
    {"UnterminatedValueQuoteAtEof", "[Agent]\nType = \"abc", "$F:2:8: string not terminated", nullptr},
    {"UnquotedBackslash", "[Agent]\nType = a\\b\n", "$F:2:8: unquoted '\\' must be followed by new line", nullptr},
    {"BadEscapeAndUnterminated", "[Agent]\nType = \"a\\qb\n", "$F:2:11: unknown escape sequence (and 1 more errors)", nullptr},
    {"BadEscapeInSubsection", "[Agent \"a\\qb\"]\n", "$F:1:11: unknown escape sequence", nullptr},
    {"NewlineEscapeNotAllowedInSubsection", "[Agent \"a\\nb\"]\n", "$F:1:11: unknown escape sequence", nullptr},
    {"UnterminatedSubsection", "[Agent \"abc\n", "$F:1:8: string not terminated", nullptr},
    {"NulInValue", std::string("[Agent]\nType = a\0b\n", 18), "$F:2:9: illegal character NUL", nullptr},
    {"NulBetweenTokens", std::string("[Agent]\n\0", 9), "$F:2:1: illegal character NUL", nullptr},
    {"NulAsFirstToken", std::string("\0", 1), "$F:1:1: illegal character NUL (and 1 more errors)", nullptr},
    {"InvalidUtf8", "\xff[Agent]\n", "$F:1:1: illegal UTF-8 encoding (and 1 more errors)", nullptr},
    {"ByteOrderMarkIsIllegal", "\xEF\xBB\xBF[Agent]\n", "$F:1:1: illegal character U+FEFF", nullptr},
    {"IllegalPrintableCharacter", "[Agent]\n$x = 1\n", "$F:2:1: illegal character U+0024 '$'", nullptr},
    {"UnicodeLetterName", "[Agent]\nTypé = 1\n",
     "invalid variable: section \"Agent\" subsection \"\" variable \"Typé\"", nullptr},
    {"KelvinSignFoldsToK", "[FlowControl]\nBuc\u212AetFlowControl = b:1:1:1\n", "",
     [](const Configure& c) { EXPECT_EQ(c.FlowControl.BucketFlowControl.size(), 1u); }},
    {"EmptyFile", "", "", [](const Configure& c) { EXPECT_EQ(c.Agent.Type, ""); }},
    {"OnlyComments", "# nothing\n; here\n", "", nullptr},
    {"EarlierAssignmentsKeptAfterError", "[Agent]\nMaxCpus = 5\nType = \"x\n", "$F:3:8: string not terminated",
     [](const Configure& c) { EXPECT_EQ(c.Agent.MaxCpus, 5); }},
    {"AllSectionsBind",
     "[Account]\nAccessKeyID = ak\nSecretAccessKey = sk\n[Log]\nLogSave = 3\n[Server]\nHost = h\nPath = /p\n"
     "[Worker]\nInsecureSkipVerify = true\nBlockSize = 0x100000\n[FlowControl]\nBucketFlowControl = b:1:2:3\n",
     "",
     [](const Configure& c) {
       // One input fills six sections in turn, so each header must redirect the keys after it to
       // another part of the record. A binding that pointed at the wrong section would show up
       // here as a field left unset.
       EXPECT_EQ(c.Account.AccessKeyID, "ak");
       EXPECT_EQ(c.Account.SecretAccessKey, "sk");
       EXPECT_EQ(c.Log.LogSave, 3);
       EXPECT_EQ(c.Server.Host, "h");
       EXPECT_EQ(c.Server.Path, "/p");
       EXPECT_TRUE(c.Worker.InsecureSkipVerify);
       // The file holds 0x100000, which is 16 to the fifth power, or 1048576 in decimal.
       EXPECT_EQ(c.Worker.BlockSize, 1048576);
       EXPECT_EQ(c.FlowControl.BucketFlowControl, (std::vector<std::string>{"b:1:2:3"}));
     }},
};

// The last argument replaces GoogleTest's running index with the row's name, so a failure reads as
// ReadsOrFailsWithMessage/CrLfLines instead of a number that shifts when rows are inserted.
INSTANTIATE_TEST_SUITE_P(Cases, ReaderTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.name); });

// Join is used without Write, so nothing exists at the path. The failure comes before any text is
// read, and the message therefore has the path but no line and column.
TEST(Reader, MissingFileGivesOpenErrorNamingPath) {
  TempDir dir;
  Configure cfg;
  const std::string path = dir.Join("agent.conf");
  Status st = LoadConfigure(cfg, path);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "open " + path + ": no such file or directory");
}

// Only the path has to appear in the message. The wording around it is left open, unlike in the
// missing file test, so it may differ without failing this one.
TEST(Reader, DirectoryInsteadOfFileFails) {
  TempDir dir;
  Configure cfg;
  Status st = LoadConfigure(cfg, dir.path());
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text.find(dir.path()), std::string::npos);
}

// With an empty file name the position starts directly at the line number. The same mistake in a
// named file reads "$F:1:1:" in the table, so this guards against a stray leading colon.
TEST(Reader, PositionWithoutFileName) {
  Configure cfg;
  Status st = ReadStringInto(ConfigureSchema(cfg), "x = 1\n", "");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "1:1: expected section header");
}

TEST(Reader, EveryKeyOfTheRecordIsAccepted) {
  // Every section and key the file may hold must bind; a missing binding would reject the file.
  Configure probe;
  // The schema's targets point at fields of probe, which must therefore outlive it. Here they are
  // only asked for their type; nothing is written through them.
  const Schema schema = ConfigureSchema(probe);
  std::string text;
  size_t keys = 0;
  for (const auto& section : schema) {
    text += "[" + section.name + "]\n";
    for (const auto& var : section.variables) {
      // The pointer type held by the target decides which value will parse: "true" for a flag, "v"
      // for a string or a list of strings, and "1" for the rest, which are numeric. This yields
      // lines such as "MixWoker = true", "Type = v" and "MaxCpus = 1".
      const bool isBool = std::holds_alternative<bool*>(var.target);
      const bool isString = std::holds_alternative<std::string*>(var.target) ||
                            std::holds_alternative<std::vector<std::string>*>(var.target);
      text += var.name + " = " + (isBool ? "true" : isString ? "v" : "1") + "\n";
      ++keys;
    }
  }
  EXPECT_EQ(schema.size(), 7u);
  // One term per section, 69 keys in all. The text above is built from the schema itself, so a key
  // dropped from the schema would vanish from the input too and the load would still succeed; only
  // these fixed counts notice it. Adding or removing a key means changing its section's term.
  EXPECT_EQ(keys, 2u + 3u + 2u + 26u + 31u + 4u + 1u);
  // A second record is filled instead of probe, and two of its fields are sampled afterwards to
  // show that values arrive, not merely that names are accepted.
  Configure cfg;
  Status st = ReadStringInto(ConfigureSchema(cfg), text, "all.conf");
  ASSERT_TRUE(st.ok()) << st.error().text;
  EXPECT_EQ(cfg.Worker.MemUsedThreshHold, 1);
  EXPECT_EQ(cfg.Agent.RsaPrivateKeyFile, "v");
}

struct IntModeCase {
  const char* value;
  // One or more of the kInt flags joined with '|', naming the bases the parser may choose from.
  unsigned mode;
  // Width that the result must fit, and also part of the type name in messages: 8 with isSigned
  // false gives "uint8".
  int bits;
  bool isSigned;
  std::string error;  // empty: expect `want`
  // Ignored when error is set; such rows hold 0 here.
  long long want;
};

class IntModes : public ::testing::TestWithParam<IntModeCase> {};

TEST_P(IntModes, ReadsByMode) {
  const IntModeCase& c = GetParam();
  // Builds the type name that error texts repeat, such as "int64". The width is handed to the
  // parser separately, so name and limit both come from the same field and cannot disagree within
  // a row.
  const std::string type = std::string(c.isSigned ? "int" : "uint") + std::to_string(c.bits);
  // The signed and unsigned parsers are separate functions, so each branch keeps its own result
  // variable and repeats the same checks.
  if (c.isSigned) {
    auto r = ParseSignedValue(c.value, c.mode, c.bits, type);
    if (c.error.empty()) {
      // Must stop the test on failure, because the next line reads the value out of the result.
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, c.error);
    }
  } else {
    auto r = ParseUnsignedValue(c.value, c.mode, c.bits, type);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text;
      // The cast lets the unsigned result be compared with the signed want. A value above
      // 9223372036854775807 would turn negative here, so the successful unsigned row stays small,
      // at 255.
      EXPECT_EQ(static_cast<long long>(*r), c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, c.error);
    }
  }
}

// With a single flag the text is read in that base: "ff" is 255 in hex and "17" is 15 in octal.
// With decimal and octal together a leading zero decides, so "010" is 8 but "10" is 10. Hex with
// octal cannot place a plain "10" and reports it as ambiguous. With all three flags, 0b and 0o
// prefixes and single underscores between digits also work, while a doubled underscore fails. The
// width rows sit at the edges: 127 fits int8, -129 is one below its minimum, and 256 is one above
// the uint8 maximum.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntModes,
    ::testing::Values(IntModeCase{"10", kIntDec, 64, true, "", 10},
                      IntModeCase{"0x10", kIntDec, 64, true, "failed to parse \"0x10\" as int64: extra characters \"x10\"", 0},
                      IntModeCase{"ff", kIntHex, 64, true, "", 255}, IntModeCase{"0xff", kIntHex, 64, true, "", 255},
                      IntModeCase{"17", kIntOct, 64, true, "", 15},
                      IntModeCase{"010", kIntDec | kIntOct, 64, true, "", 8},
                      IntModeCase{"10", kIntDec | kIntOct, 64, true, "", 10},
                      IntModeCase{"10", kIntHex | kIntOct, 64, true, "ambiguous integer value; must include '0' prefix", 0},
                      IntModeCase{"010", kIntHex | kIntOct, 64, true, "", 8},
                      IntModeCase{"0x1f", kIntHex | kIntOct, 64, true, "", 31},
                      IntModeCase{"0b101", kIntDec | kIntHex | kIntOct, 64, true, "", 5},
                      IntModeCase{"0o17", kIntDec | kIntHex | kIntOct, 64, true, "", 15},
                      IntModeCase{"1_000", kIntDec | kIntHex | kIntOct, 64, true, "", 1000},
                      IntModeCase{"0x_1F", kIntDec | kIntHex | kIntOct, 64, true, "", 31},
                      IntModeCase{"0x1__F", kIntDec | kIntHex | kIntOct, 64, true,
                                  "failed to parse \"0x1__F\" as int64: strconv.ParseInt: parsing \"0x1__F\": invalid syntax", 0},
                      IntModeCase{"+7", kIntDec | kIntHex, 64, true, "", 7},
                      IntModeCase{"-", kIntDec | kIntHex, 64, true, "failed to parse \"-\" as int64: EOF", 0},
                      IntModeCase{"1\n2", kIntDec | kIntHex, 64, true, "failed to parse \"1\\n2\" as int64: unexpected newline", 0},
                      IntModeCase{"  42\t", kIntDec | kIntHex, 64, true, "", 42},
                      IntModeCase{"127", kIntDec | kIntHex, 8, true, "", 127},
                      IntModeCase{"-129", kIntDec | kIntHex, 8, true, "failed to parse \"-129\" as int8: integer overflow on token -129", 0},
                      IntModeCase{"255", kIntDec | kIntHex, 8, false, "", 255},
                      IntModeCase{"256", kIntDec | kIntHex, 8, false, "failed to parse \"256\" as uint8: unsigned integer overflow on token 256", 0},
                      IntModeCase{"-1", kIntDec | kIntHex, 64, false, "failed to parse \"-1\" as uint64: expected integer", 0},
                      IntModeCase{"18446744073709551616", kIntDec, 64, false,
                                  "failed to parse \"18446744073709551616\" as uint64: strconv.ParseUint: parsing \"18446744073709551616\": value out of range", 0}));

}  // namespace
}  // namespace tidemark::config

namespace tidemark::config {
namespace {

// Every input kept in the fuzz corpus (seeds and anything that ever crashed the reader) reads
// to a result or an explained error.
TEST(ReaderCorpus, EveryKeptInputGivesResultOrError) {
  // Built from the source directory given at compile time, so the test finds the corpus from
  // whatever directory it is run in.
  const std::filesystem::path dir = std::filesystem::path(TIDEMARK_SOURCE_DIR) / "tests/fuzz/corpus/config_reader";
  // Stops here with a plain failure when the directory is missing; the iterator below would throw
  // instead.
  ASSERT_TRUE(std::filesystem::is_directory(dir));
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // Subdirectories are skipped and not descended into, so an input counts only when it lies
    // directly in the corpus directory.
    if (!entry.is_regular_file()) continue;
    // Binary mode passes the bytes on unchanged, including carriage returns and NULs, which the
    // reader treats specially.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    Configure cfg;
    // Success and failure are both acceptable outcomes. The file name serves as the label in
    // positions, so a message tells which input it came from.
    Status st = ReadStringInto(ConfigureSchema(cfg), text.str(), entry.path().filename().string());
    if (!st.ok()) {
      // A failure has to explain itself: an error with empty text is the one returned result that
      // fails this test.
      EXPECT_FALSE(st.error().text.empty()) << entry.path();
    }
    ++files;
  }
  // Without this an empty directory would pass, as the loop would have checked nothing.
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace tidemark::config
