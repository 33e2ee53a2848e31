// tarvex as a real program: help and usage errors with their streams and exit codes, `sections` byte for
// byte on every disc layout, and `identify` (text and JSON) on supported, unsupported and broken inputs,
// with the profile search seen from outside.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "child_process.h"
#include "zr4test/xbe_writer.h"
#include "zr4test/xdvdfs_writer.h"

namespace fs = std::filesystem;
using zr4test::DiscFileSpec;

namespace {

// TARVEX_EXE is set at build time to the path of the program under test. It has to be a path,
// because run_child does no PATH search.
const std::string kTarvex = TARVEX_EXE;

// Copies the characters as bytes, without a terminator.
std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// An executable with a section of each interesting shape: a normal one, one whose name is exactly the
// column width, one of virtual size 0, one whose name is longer than the column, and three libraries.
std::vector<uint8_t> sample_xbe(uint32_t title_id = 0x0000ABCD) {
    zr4test::XbeSpec spec;
    spec.title = "Zr4 Sample";
    spec.title_id = title_id;
    spec.entry = 0x11000;
    spec.kernel_imports = {1, 49};
    spec.kernel_thunk = 0x12000;
    // In the listing, .rdata's third field is 0 but its row shows 0x20, the length of its data.
    // ABCDEFGHIJ has neither, so it shows 0.
    spec.sections = {
        {".text", 0x11000, 0x234, std::vector<uint8_t>(0x100, 0x90), 0x6},
        {".rdata", 0x12000, 0, std::vector<uint8_t>(0x20, 0), 0x2},
        {"ABCDEFGHIJ", 0x13000, 0, {}, 0x6},
        {"verylongname", 0x14000, 0x1000, bytes_of("data"), 0x6},
    };
    // The first three numbers of each library form the version the listing prints, as in 1, 0,
    // 5849 giving 1.0.5849.
    spec.libraries = {{"XAPILIB", 1, 0, 5849, 0}, {"D3D8", 1, 0, 4627, 0}, {"LIBCMT", 1, 2, 3, 0}};
    return zr4test::write_xbe(spec);
}

// This is the exact stdout expected from `sections`. Names are padded to ten characters before the
// addresses, and end is va plus vsize, so 0x11000 + 0x234 gives 0x11234. A longer name such as
// "verylongname" pushes its row right instead of being cut.
const char* const kSampleSections =
    "section            va        end      vsize\n"
    ".text      0x00011000 0x00011234 0x00000234\n"
    ".rdata     0x00012000 0x00012020 0x00000020\n"
    "ABCDEFGHIJ 0x00013000 0x00013000 0x00000000\n"
    "verylongname 0x00014000 0x00015000 0x00001000\n"
    "library XAPILIB    1.0.5849\n"
    "library D3D8       1.0.4627\n"
    "library LIBCMT     1.2.3\n";

// Lowercase hex of the SHA-1, 40 characters, which is the form identify prints and profile files
// are named by.
std::string sha1_of(const std::vector<uint8_t>& data) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(data.data(), data.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned char b : digest) {
        text += hex[b >> 4];
        text += hex[b & 15];
    }
    return text;
}

// Each test runs in its own folder under the temp directory, named by process id and test name. It
// holds an empty profiles folder that every run is pointed at, so profiles elsewhere on the
// machine cannot change the results.
class TarvexCli : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("zr4-tarvex-cli-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Anything already at this path is cleared first, so every test starts from an empty
        // folder.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "profiles");
        profiles_ = (dir_ / "profiles").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs tarvex with the test's own (initially empty) profiles folder.
    ChildResult tarvex(std::vector<std::string> args, ChildOptions options = {}) {
        args.insert(args.begin(), kTarvex);
        // A test that set ZR4_PROFILES itself, or removed it with nullopt, keeps its choice, since
        // a nullopt entry still counts here.
        if (!options.env.count("ZR4_PROFILES")) options.env["ZR4_PROFILES"] = profiles_;
        return run_child(args, options);
    }

    // The offset picks the image layout: the tests pair kXisoOffset with source=xiso and
    // kRedumpOffsets with source=redump.
    std::string image(const std::string& name, const std::vector<DiscFileSpec>& files, uint64_t offset) {
        const std::string path = (dir_ / name).string();
        zr4test::write_xdvdfs_image(path, files, offset);
        return path;
    }

    // Writes the files as an extracted game folder, which identify reports as source=folder.
    std::string folder(const std::string& name, const std::vector<DiscFileSpec>& files) {
        const std::string path = (dir_ / name).string();
        zr4test::write_disc_folder(path, files);
        return path;
    }

    // Writes a profile named by the digest. declared_sha1 lets a test put a different digest
    // inside the file to make it invalid. name goes into a TOML string unescaped, so callers
    // escape quotes themselves.
    void write_profile(const std::string& digest, const std::string& name, const std::string& declared_sha1 = "") {
        std::ofstream(fs::path(profiles_) / (digest + ".toml"))
            << "name = \"" << name << "\"\nxbe_sha1 = \"" << (declared_sha1.empty() ? digest : declared_sha1)
            << "\"\ncode_sections = [\".text\"]\n";
    }

    fs::path dir_;
    std::string profiles_;
};

// Exit code and both streams must match exactly. A wrong code prints both streams to show what
// happened.
void expect_result(const ChildResult& r, int code, const std::string& out, const std::string& err,
                   const std::string& label = "") {
    EXPECT_EQ(r.exit_code, code) << label << "\nstdout: " << r.out << "\nstderr: " << r.err;
    EXPECT_EQ(r.out, out) << label;
    EXPECT_EQ(r.err, err) << label;
}

}  // namespace

TEST_F(TarvexCli, NoArgumentsPrintsHelpOnStderr) {
    // With no arguments the help counts as a usage error: it goes to stderr with exit 2, unlike
    // the explicit requests below.
    const ChildResult r = tarvex({});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Xbox static recompiler tools"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("identify"), std::string::npos);
}

TEST_F(TarvexCli, HelpGoesToStdout) {
    struct HelpCase {
        std::vector<std::string> args;
        std::vector<std::string> texts;
    };
    const std::vector<std::string> top = {
        "Xbox static recompiler tools",
        "Identify a disc image or folder and report whether a profile exists",
        "List the XBE's sections and linked library versions",
        "Discover every function and basic block in a supported disc's XBE",
        "Discover, lift and write the whole program as sharded C files. Exits 3 when some instructions are "
        "unimplemented (output is still written)"};
    const std::vector<std::string> lift = {
        "PATH", "-o,--out OUT", "Output directory (created if missing)", "--hints HINTS",
        "Extra function entries: one hex address per line, `#` comments", "--check-ret",
        "Check popped return addresses against the expected ones", "--shard SHARD", "500", "Functions per shard file",
        "--trace TRACE",
        "Trace entries into these functions (one hex address per line): a diagnostics build that logs each call "
        "through the runtime"};
    const std::vector<HelpCase> cases = {
        {{"--help"}, top},
        {{"-h"}, top},
        {{"help"}, top},
        {{"identify", "--help"}, {"PATH", "--json", "Print a single JSON object on stdout"}},
        {{"sections", "-h"}, {"List the XBE's sections and linked library versions", "PATH"}},
        {{"discover", "--help"},
         {"PATH", "--hints HINTS", "Extra function entries: one hex address per line, `#` comments", "--census CENSUS",
          "Write a JSON mnemonic census to this file"}},
        {{"lift", "--help"}, lift},
        {{"help", "lift"}, lift},
    };
    // Help requests exit 0 with nothing on stderr. Only substrings are checked, not the whole
    // text.
    for (const HelpCase& c : cases) {
        const ChildResult r = tarvex(c.args);
        const std::string label = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(r.exit_code, 0) << label;
        EXPECT_EQ(r.err, "") << label;
        for (const std::string& text : c.texts) EXPECT_NE(r.out.find(text), std::string::npos) << label << ": " << text;
    }
    // "help lift" and "lift --help" must print identical text.
    EXPECT_EQ(tarvex({"help", "lift"}).out, tarvex({"lift", "--help"}).out);
}

TEST_F(TarvexCli, UsageErrorsExitTwoOnStderr) {
    // These cover an unknown command, an unknown option, a missing or extra positional, a missing
    // -o, an option without its value, bad --shard values and an unknown help topic. "--version"
    // is not an accepted option.
    const std::vector<std::vector<std::string>> cases = {
        {"frobnicate"},
        {"--version"},
        {"identify"},
        {"identify", "--bogus", "x"},
        {"sections", "a", "b"},
        {"discover"},
        {"lift", "x"},
        {"lift", "x", "-o"},
        {"lift", "x", "-o", "y", "--shard", "abc"},
        {"lift", "x", "-o", "y", "--shard", "-1"},
        {"lift", "x", "-o", "y", "--shard", "18446744073709551616"},
        {"help", "nope"},
    };
    for (const auto& args : cases) {
        const ChildResult r = tarvex(args);
        EXPECT_EQ(r.exit_code, 2) << args[0] << " ... " << args.back();
        EXPECT_EQ(r.out, "") << args.back();
        EXPECT_NE(r.err, "") << args.back();
    }
}

// The same executable must list byte for byte the same on the xiso image, the folder and every
// redump offset. The second file checks that default.xbe is picked out from among others.
TEST_F(TarvexCli, SectionsOnEveryLayout) {
    const std::vector<DiscFileSpec> files = {{"default.xbe", sample_xbe()}, {"media/a.txt", bytes_of("a")}};
    std::vector<std::string> discs = {image("x.iso", files, zr4test::kXisoOffset), folder("folder", files)};
    for (uint64_t offset : zr4test::kRedumpOffsets) discs.push_back(image("r" + std::to_string(offset) + ".iso", files, offset));
    for (const std::string& disc : discs) expect_result(tarvex({"sections", disc}), 0, kSampleSections, "", disc);
}

TEST_F(TarvexCli, SectionsFailures) {
    const std::string missing = (dir_ / "missing.iso").string();
    const ChildResult gone = tarvex({"sections", missing});
    // Runtime failures exit 1, apart from the usage errors' 2.
    EXPECT_EQ(gone.exit_code, 1);
    EXPECT_EQ(gone.out, "");
    // rfind at position 0 is a prefix test: only the "error: <path>: " start is fixed, and the
    // system message that follows is not compared.
    EXPECT_EQ(gone.err.rfind("error: " + missing + ": ", 0), 0u) << gone.err;

    const std::string text_file = (dir_ / "notes.txt").string();
    std::ofstream(text_file) << std::string(0x20000, 'x');
    expect_result(tarvex({"sections", text_file}), 1, "",
                  "error: " + text_file + ": this does not look like an Xbox disc image or game folder\n");

    const std::string no_xbe = image("noxbe.iso", {{"other.bin", bytes_of("x")}}, zr4test::kXisoOffset);
    // Here the message is prefixed with default.xbe, not with the disc path.
    expect_result(tarvex({"sections", no_xbe}), 1, "", "error: default.xbe: 'default.xbe' was not found on the disc\n");

    const std::string bad_xbe = image("bad.iso", {{"default.xbe", bytes_of("not an executable")}}, zr4test::kXisoOffset);
    expect_result(tarvex({"sections", bad_xbe}), 1, "", "error: default.xbe: not an Xbox executable (bad magic)\n");
}

TEST_F(TarvexCli, IdentifySupportedAndUnsupported) {
    const std::vector<uint8_t> xbe = sample_xbe();
    const std::string sha = sha1_of(xbe);
    const std::string redump = image("r.iso", {{"default.xbe", xbe}}, zr4test::kRedumpOffsets[0]);
    const std::string xiso = image("x.iso", {{"default.xbe", xbe}}, zr4test::kXisoOffset);
    // The folder's file is named "Default.XBE", yet identify still finds it, so the name is
    // matched without regard to case.
    const std::string dir = folder("game", {{"Default.XBE", xbe}});

    // Unsupported first: no profile anywhere the search looks.
    expect_result(tarvex({"identify", xiso}), 2,
                  "Zr4 Sample [0000ABCD] source=xiso sha1=" + sha + " unsupported (no profile)\n", "");
    expect_result(tarvex({"identify", "--json", dir}), 2,
                  "{\"ok\":true,\"error\":null,\"source\":\"folder\",\"xbe_sha1\":\"" + sha +
                      "\",\"title\":\"Zr4 Sample\",\"title_id\":\"0000ABCD\",\"supported\":false,\"profile\":null}\n",
                  "");

    // The C++ literal writes Sample \"Game\" into the TOML. The text output then shows the parsed
    // quotes as they are, and the JSON output escapes them again.
    write_profile(sha, "Sample \\\"Game\\\"");
    expect_result(tarvex({"identify", redump}), 0,
                  "Zr4 Sample [0000ABCD] source=redump sha1=" + sha + " supported (Sample \"Game\")\n", "");
    // --json is also taken after the path.
    expect_result(tarvex({"identify", redump, "--json"}), 0,
                  "{\"ok\":true,\"error\":null,\"source\":\"redump\",\"xbe_sha1\":\"" + sha +
                      "\",\"title\":\"Zr4 Sample\",\"title_id\":\"0000ABCD\",\"supported\":true,"
                      "\"profile\":\"Sample \\\"Game\\\"\"}\n",
                  "");
}

// A result that cannot be written to standard output (a full disk) fails the command, whatever it found;
// so does help that never reached the reader.
TEST_F(TarvexCli, OutputThatCannotBeWrittenFails) {
    const std::string xiso = image("x.iso", {{"default.xbe", sample_xbe()}}, zr4test::kXisoOffset);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"identify", "--json", xiso}, {"identify", xiso}, {"sections", xiso}, {"--help"}, {"help", "lift"}}) {
        // The command runs through a shell so that stdout can go to /dev/full, where every write
        // fails with ENOSPC. exec makes the exit code tarvex's own rather than the shell's.
        std::string command = "exec '" + std::string(kTarvex) + "'";
        for (const std::string& a : args) command += " '" + a + "'";
        ChildOptions options;
        options.env["ZR4_PROFILES"] = profiles_;
        const ChildResult r = run_child({"/bin/sh", "-c", command + " > /dev/full"}, options);
        // Exit 1 is expected even for identify without a profile, which would otherwise end with
        // 2, and for help, which would end with 0.
        EXPECT_EQ(r.exit_code, 1) << args[0] << "\n" << r.err;
        EXPECT_NE(r.err.find("error: cannot write to standard output: No space left on device"), std::string::npos)
            << r.err;
    }
}

// Reading the profile and the files of an extracted disc folder must not take a large stack frame: under a
// small stack limit (ulimit -s 64) identify and lift crashed.
TEST_F(TarvexCli, IdentifyAndLiftOnASmallMainStack) {
    const std::vector<uint8_t> xbe = sample_xbe();
    write_profile(sha1_of(xbe), "Small Stack");
    const std::string xiso = image("x.iso", {{"default.xbe", xbe}}, zr4test::kXisoOffset);
    const std::string dir = folder("game", {{"default.xbe", xbe}});
    // The sample's code holds instructions that stay unimplemented: lift ends with 3 after writing.
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{"identify", xiso}, 0},
        {{"identify", dir}, 0},
        {{"lift", xiso, "-o", (dir_ / "gen1").string()}, 3},
        {{"lift", dir, "-o", (dir_ / "gen2").string()}, 3},
    };
    for (const auto& [args, code] : cases) {
        // ulimit -s counts in kilobytes, so the exec'd program inherits a 64 KiB stack.
        std::string command = "ulimit -s 64 && exec '" + std::string(kTarvex) + "'";
        for (const std::string& a : args) command += " '" + a + "'";
        ChildOptions options;
        options.env["ZR4_PROFILES"] = profiles_;
        const ChildResult r = run_child({"/bin/sh", "-c", command}, options);
        // The lift cases write into separate folders, gen1 and gen2, so neither sees the other's
        // output.
        EXPECT_EQ(r.exit_code, code) << args[0] << " " << args[1] << "\n" << r.err;
    }
}

// Under a file-size limit (ulimit -f) smaller than the generated C, a lift must fail with the writer's own error
// and leave no temporary behind, not end by SIGXFSZ halfway through a file.
TEST_F(TarvexCli, LiftPastTheFileSizeLimitFailsWithAnError) {
    const std::vector<uint8_t> xbe = sample_xbe();
    write_profile(sha1_of(xbe), "Size Limit");
    const std::string xiso = image("x.iso", {{"default.xbe", xbe}}, zr4test::kXisoOffset);
    const fs::path out = dir_ / "gen";
    // 2 blocks of 512 bytes: the generated header alone is larger.
    const std::string command = "ulimit -f 2 && exec '" + std::string(kTarvex) + "' lift '" + xiso + "' -o '" +
                                out.string() + "'";
    ChildOptions options;
    options.env["ZR4_PROFILES"] = profiles_;
    const ChildResult r = run_child({"/bin/sh", "-c", command}, options);
    // An exit code of 1 rather than -1 shows the process ended normally and not by a signal.
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    std::vector<std::string> temporaries;
    for (const auto& entry : fs::directory_iterator(out))
        if (entry.path().extension() == ".tmp") temporaries.push_back(entry.path().filename().string());
    // gtest evaluates the streamed message only when the expectation fails, so front() is reached
    // only when the list is not empty.
    EXPECT_TRUE(temporaries.empty()) << temporaries.front();
}

TEST_F(TarvexCli, IdentifyDigestIsSha1sumOfTheExecutable) {
    const std::vector<uint8_t> xbe = sample_xbe(0x5A52ABCD);
    const std::string xbe_path = (dir_ / "default.xbe").string();
    std::ofstream(xbe_path, std::ios::binary).write(reinterpret_cast<const char*>(xbe.data()), xbe.size());
    // sha1sum is the independent reference, and the first 40 characters of its output are the hex
    // digest.
    const ChildResult sum = run_child({"/usr/bin/sha1sum", xbe_path});
    ASSERT_EQ(sum.exit_code, 0) << sum.err;
    const std::string expected = sum.out.substr(0, 40);

    // No profile exists, hence exit 2. kRedumpOffsets is indexed at 2, so it must hold at least
    // three offsets.
    const ChildResult r = tarvex({"identify", "--json", image("d.iso", {{"default.xbe", xbe}}, zr4test::kRedumpOffsets[2])});
    EXPECT_EQ(r.exit_code, 2);
    const auto json = nlohmann::json::parse(r.out);
    EXPECT_EQ(json["xbe_sha1"], expected);
    // The title id is printed as eight uppercase hex digits.
    EXPECT_EQ(json["title_id"], "5A52ABCD");
}

TEST_F(TarvexCli, IdentifyFailures) {
    // In a failed identify --json, ok is false, supported is false and every other field is null.
    // Nothing goes to stderr, while the text mode below puts the same message on stderr instead.
    const std::string null_fields = "\"source\":null,\"xbe_sha1\":null,\"title\":null,\"title_id\":null,"
                                    "\"supported\":false,\"profile\":null}\n";
    const auto failed_json = [&](const std::string& error) {
        return "{\"ok\":false,\"error\":\"" + error + "\"," + null_fields;
    };

    const std::string text_file = (dir_ / "notes.txt").string();
    std::ofstream(text_file) << "hello";
    expect_result(tarvex({"identify", "--json", text_file}), 1, failed_json("'" + text_file + "' is not an Xbox disc image"), "");
    expect_result(tarvex({"identify", text_file}), 1, "", "error: '" + text_file + "' is not an Xbox disc image\n");

    const std::string empty_dir = (dir_ / "empty").string();
    fs::create_directory(empty_dir);
    expect_result(tarvex({"identify", "--json", empty_dir}), 1,
                  failed_json("folder '" + empty_dir + "' does not contain a default.xbe"), "");

    const std::string bad_xbe = image("bad.iso", {{"default.xbe", bytes_of("MZ not an xbe")}}, zr4test::kXisoOffset);
    expect_result(tarvex({"identify", "--json", bad_xbe}), 1,
                  failed_json("default.xbe is not a valid XBE: not an Xbox executable (bad magic)"), "");

    const std::string missing = (dir_ / "missing.iso").string();
    // Only the shape of the result is checked here, since the error text comes from the system.
    const ChildResult gone = tarvex({"identify", "--json", missing});
    EXPECT_EQ(gone.exit_code, 1);
    const auto json = nlohmann::json::parse(gone.out);
    EXPECT_EQ(json["ok"], false);
    EXPECT_TRUE(json["error"].is_string());
    EXPECT_TRUE(json["source"].is_null());
    EXPECT_EQ(gone.err, "");
}

TEST_F(TarvexCli, IdentifyPathThatIsNotUtf8) {
    const std::string odd = (dir_ / "caf\xE9\xFF.iso").string();
    std::ofstream(odd) << "not a disc";
    const ChildResult r = tarvex({"identify", "--json", odd});
    EXPECT_EQ(r.exit_code, 1);
    // The error must name the file with its invalid bytes replaced, so that the JSON stays valid
    // UTF-8.
    const auto json = nlohmann::json::parse(r.out);  // throws on invalid UTF-8
    EXPECT_EQ(json["ok"], false);
    EXPECT_NE(json["error"].get<std::string>().find("caf\xEF\xBF\xBD\xEF\xBF\xBD.iso"), std::string::npos);
}

TEST_F(TarvexCli, BrokenProfileWarnsInIdentifyAndStopsDiscoverAndLift) {
    const std::vector<uint8_t> xbe = sample_xbe();
    const std::string sha = sha1_of(xbe);
    // A well-formed digest that differs from the file name makes the profile invalid.
    const std::string other(40, 'f');
    write_profile(sha, "Mislabelled", other);
    const std::string disc = image("d.iso", {{"default.xbe", xbe}}, zr4test::kXisoOffset);
    const std::string message =
        "invalid profile " + (fs::path(profiles_) / (sha + ".toml")).string() + ": xbe_sha1 '" + other + "' does not match file name";

    // identify only warns about the broken profile and reports the disc as unsupported, while
    // discover and lift stop with exit 1 and the same message as an error.
    const ChildResult id = tarvex({"identify", "--json", disc});
    EXPECT_EQ(id.exit_code, 2);
    EXPECT_EQ(id.err, "warning: " + message + "\n");
    EXPECT_EQ(nlohmann::json::parse(id.out)["supported"], false);

    expect_result(tarvex({"discover", disc}), 1, "", "error: " + message + "\n", "discover");
    expect_result(tarvex({"lift", disc, "-o", (dir_ / "gen").string()}), 1, "", "error: " + message + "\n", "lift");
}

// The checks run in this order: the profile first, then the hints file, then the trace file. The
// bad files are written before any profile exists, so the first runs must fail on the profile
// alone.
TEST_F(TarvexCli, DiscoverAndLiftCheckTheirInputsInOrder) {
    const std::vector<uint8_t> xbe = sample_xbe();
    const std::string sha = sha1_of(xbe);
    const std::string disc = image("d.iso", {{"default.xbe", xbe}}, zr4test::kXisoOffset);
    const std::string out = (dir_ / "gen").string();
    const std::string bad_hints = (dir_ / "hints.txt").string();
    const std::string bad_trace = (dir_ / "trace.txt").string();
    std::ofstream(bad_hints) << "0x00011000\nzz\n";
    // The trace file is read with the same rules as the hints file: the comment is skipped and
    // "+0x10" is refused as a sign before the prefix.
    std::ofstream(bad_trace) << "# traced\n+0x10\n";

    const std::string no_profile = "error: no profile for XBE sha1 " + sha + "\n";
    expect_result(tarvex({"discover", disc, "--hints", bad_hints}), 1, "", no_profile, "discover without profile");
    expect_result(tarvex({"lift", disc, "-o", out, "--shard", "0"}), 1, "", no_profile, "lift without profile");

    write_profile(sha, "Sample");
    expect_result(tarvex({"discover", disc, "--hints", bad_hints}), 1, "", "error: bad hint address 'zz'\n", "discover hints");
    // Both files are bad here, and the hints error is the one reported.
    expect_result(tarvex({"lift", disc, "-o", out, "--trace", bad_trace, "--hints", bad_hints}), 1, "",
                  "error: bad hint address 'zz'\n", "hints before trace");
    expect_result(tarvex({"lift", disc, "-o", out, "--trace", bad_trace}), 1, "", "error: bad hint address '+0x10'\n",
                  "trace");
    const std::string missing = (dir_ / "none.txt").string();
    expect_result(tarvex({"discover", disc, "--hints", missing}), 1, "",
                  "error: " + missing + ": No such file or directory\n", "missing hints");
}

// With ZR4_PROFILES unset, a binary under prefix/bin finds share/zr4-native/profiles beside it.
// Set but empty, it means the working directory. Set to a folder, only that folder is searched.
TEST_F(TarvexCli, ProfilesSearchOrderFromOutside) {
    const std::vector<uint8_t> xbe = sample_xbe();
    const std::string sha = sha1_of(xbe);
    const std::string disc = image("d.iso", {{"default.xbe", xbe}}, zr4test::kXisoOffset);

    // An installed layout: bin/tarvex beside share/zr4-native/profiles.
    const fs::path prefix = dir_ / "prefix";
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "share/zr4-native/profiles");
    // The built binary is copied into a prefix so that its own location gives the installed
    // layout.
    fs::copy_file(kTarvex, prefix / "bin/tarvex");
    std::ofstream(prefix / "share/zr4-native/profiles" / (sha + ".toml"))
        << "name = \"Installed\"\nxbe_sha1 = \"" << sha << "\"\n";
    const std::string installed = (prefix / "bin/tarvex").string();

    ChildOptions unset;
    unset.env["ZR4_PROFILES"] = std::nullopt;
    EXPECT_EQ(run_child({installed, "identify", disc}, unset).out,
              "Zr4 Sample [0000ABCD] source=xiso sha1=" + sha + " supported (Installed)\n");

    // ZR4_PROFILES wins over the installed folder, even when empty (then: the working directory).
    const fs::path cwd = dir_ / "cwd";
    fs::create_directories(cwd);
    std::ofstream(cwd / (sha + ".toml")) << "name = \"Working dir\"\nxbe_sha1 = \"" << sha << "\"\n";
    ChildOptions empty;
    empty.env["ZR4_PROFILES"] = "";
    empty.cwd = cwd.string();
    EXPECT_EQ(run_child({installed, "identify", disc}, empty).out,
              "Zr4 Sample [0000ABCD] source=xiso sha1=" + sha + " supported (Working dir)\n");
    ChildOptions elsewhere;
    elsewhere.env["ZR4_PROFILES"] = profiles_;  // empty folder: the installed one is not tried
    EXPECT_EQ(run_child({installed, "identify", disc}, elsewhere).exit_code, 2);
}

#ifdef ZR4_DEMO_ISO
// This test is built only when the build gives a demo image. With ZR4_PROFILES unset, the
// build-tree binary must find that image's profile, named "zr4 demo".
TEST_F(TarvexCli, BuildTreeFallsBackToTheRepositoryProfiles) {
    ChildOptions unset;
    unset.env["ZR4_PROFILES"] = std::nullopt;
    const ChildResult r = run_child({kTarvex, "identify", "--json", ZR4_DEMO_ISO}, unset);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\"supported\":true,\"profile\":\"zr4 demo\""), std::string::npos) << r.out;
}
#endif

namespace {

// Code that calls a function whose first instruction is one the guest's processor does not have
// (pshufb, SSSE3): entry at 0x11000 = call 0x11010; ret; 0x11010 = pshufb mm0, mm1. The call target
// still counts as a function, with one block that holds no instruction.
std::vector<uint8_t> bad_decode_xbe() {
    std::vector<uint8_t> code(0x20, 0xCC);
    const uint8_t call_ret[] = {0xE8, 0x0B, 0x00, 0x00, 0x00, 0xC3};
    std::copy(std::begin(call_ret), std::end(call_ret), code.begin());
    const uint8_t pshufb[] = {0x0F, 0x38, 0x00, 0xC1};
    std::copy(std::begin(pshufb), std::end(pshufb), code.begin() + 0x10);
    zr4test::XbeSpec spec;
    spec.title = "Zr4 Discover";
    spec.entry = 0x11000;
    spec.kernel_imports = {1};
    spec.kernel_thunk = 0x12000;
    spec.sections = {{".text", 0x11000, 0x20, code, 0x6}, {".rdata", 0x12000, 0x10, std::vector<uint8_t>(0x10, 0), 0x2}};
    return zr4test::write_xbe(spec);
}

}  // namespace

// discover still exits 0 with one bad decode. The bad address goes to stderr and the summary to
// stdout. The summary counts two functions, the entry and the call target, and two instructions,
// the call and the ret.
TEST_F(TarvexCli, DiscoverPrintsBadDecodesSummaryAndCensus) {
    const std::vector<uint8_t> xbe = bad_decode_xbe();
    const std::string disc = image("d.iso", {{"default.xbe", xbe}}, zr4test::kXisoOffset);
    write_profile(sha1_of(xbe), "Discover");
    const std::string census = (dir_ / "census.json").string();

    ChildResult r = tarvex({"discover", disc, "--census", census});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "bad decode at 0x00011010\n");
    EXPECT_EQ(r.out, "functions=2 blocks=2 instructions=2 rejected_seeds=0 bad_decodes=1\n");
    std::ifstream in(census);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The census is indented JSON of mnemonic counts with a trailing newline. It holds only the
    // decoded instructions, not the bad one.
    EXPECT_EQ(text, "{\n  \"Call\": 1,\n  \"Ret\": 1\n}\n");

    // A census into a folder that does not exist fails after the summary line.
    const std::string missing = (dir_ / "no-such-folder" / "census.json").string();
    // The summary is still printed and the bad-decode line still comes first; the census error
    // follows it on stderr with exit 1.
    expect_result(tarvex({"discover", disc, "--census", missing}), 1,
                  "functions=2 blocks=2 instructions=2 rejected_seeds=0 bad_decodes=1\n",
                  "bad decode at 0x00011010\nerror: " + missing + ": No such file or directory\n");
}
