// Tests the program as a process: its start, options and end.
// Everything runs on the test's thread; the program is a process of its own.
// There is no lock.

#include <gmock/gmock.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <boost/beast/http/status.hpp>
#include <csignal>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakeEtcd.h"
#include "Paths.h"
#include "RawConnection.h"
#include "RegistryProcess.h"
#include "Replica.h"
#include "TemporaryFolder.h"

namespace orvx::registry {
namespace {

namespace http = boost::beast::http;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

bool exitedWith(const RegistryProcess::Result& result, int code) {
    return WIFEXITED(result.status) && WEXITSTATUS(result.status) == code;
}

void expectCleanEndAfter(int signal) {
    RegistryProcess program({"--port", "0"});
    RawConnection open(program.port());
    EXPECT_EQ(open.ask(makeRequest("HEAD", "/")).result(), http::status::ok);
    program.signal(signal);
    const auto result = program.wait();
    EXPECT_TRUE(exitedWith(result, 0)) << result.status;
    EXPECT_TRUE(open.isClosedByPeer());
    EXPECT_THAT(result.output,
                MatchesRegex("orvx-registry listening on http://127\\.0\\.0\\.1:[0-9]+\n"));
    EXPECT_THAT(result.errors, IsEmpty());
}

TEST(TheRegistryProgram, PrintsItsUrlAndEndsCleanlyOnSigterm) {
    expectCleanEndAfter(SIGTERM);
}

TEST(TheRegistryProgram, EndsCleanlyOnSigint) {
    expectCleanEndAfter(SIGINT);
}

// Before, the end waited for the name servers, which may take minutes.
TEST(TheRegistryProgram, EndsCleanlyWhileTheLookupOfAMemberHangs) {
    ChildProcess program(
        "/usr/bin/env", {"LD_PRELOAD=" + std::string(paths::kHangingLookup),
                         "ASAN_OPTIONS=verify_asan_link_order=0", RegistryProcess::path(), "--port",
                         "0", "--etcd", "http://hangs.test:2379"});
    program.awaitErrors("looking up hangs.test\n");
    program.signal(SIGTERM);
    EXPECT_TRUE(exitedWith(program.wait(), 0));
}

// Before, the signal waited for the name servers.
TEST(TheRegistryProgram, EndsCleanlyWhileTheLookupOfItsHostHangs) {
    for (const int signal : {SIGTERM, SIGINT}) {
        ChildProcess program("/usr/bin/env",
                             {"LD_PRELOAD=" + std::string(paths::kHangingLookup),
                              "ASAN_OPTIONS=verify_asan_link_order=0", RegistryProcess::path(),
                              "--port", "0", "--host", "hangs.test"});
        program.awaitErrors("looking up hangs.test\n");
        program.signal(signal);
        EXPECT_TRUE(exitedWith(program.wait(), 0));
    }
}

TEST(TheRegistryProgram, PutsBracketsAroundAnAddressWithColons) {
    if (std::ifstream("/proc/net/if_inet6").peek() == std::ifstream::traits_type::eof()) {
        GTEST_SKIP() << "this machine has no IPv6";
    }
    RegistryProcess program({"--host", "::1", "--port", "0"});
    program.port();
    program.signal(SIGTERM);
    EXPECT_THAT(program.wait().output, HasSubstr(" http://[::1]:"));
}

TEST(TheRegistryProgram, LimitsBodiesToMaxBody) {
    RegistryProcess program({"--port", "0", "--max-body", "5"});
    RawConnection connection(program.port());
    EXPECT_EQ(connection.ask(makeRequest("PUT", "/", "{   }")).result(), http::status::created);
    EXPECT_EQ(connection.ask(makeRequest("PUT", "/", "{    }")).result(),
              http::status::payload_too_large);
}

TEST(TheRegistryProgram, ReportsInOneLineWhyItCannotListen) {
    RegistryProcess first({"--port", "0"});
    const std::string port = std::to_string(first.port());
    RegistryProcess second({"--port", port});
    const auto result = second.wait();
    EXPECT_TRUE(exitedWith(result, 125)) << result.status;
    EXPECT_THAT(result.output, IsEmpty());
    EXPECT_THAT(result.errors,
                MatchesRegex("orvx-registry: cannot listen at 127\\.0\\.0\\.1 port " + port +
                             ": Address already in use\n"));
}

TEST(TheRegistryProgram, RefusesInOneLineOptionsItDoesNotKnowOrCannotRead) {
    using Arguments = std::vector<std::string>;
    for (const Arguments& arguments :
         {Arguments{"--unknown"}, Arguments{"--port", "65536"}, Arguments{"--port", "x"},
          Arguments{"--max-body", "-1"}, Arguments{"--port"}, Arguments{"extra"}}) {
        const auto result = RegistryProcess(arguments).wait();
        EXPECT_TRUE(exitedWith(result, 125)) << arguments.back();
        EXPECT_THAT(result.output, IsEmpty());
        EXPECT_THAT(result.errors,
                    MatchesRegex("orvx-registry: [^\n]*\\(orvx-registry --help lists the "
                                 "options\\)\n"));
    }
}

TEST(TheRegistryProgram, ShowsNoPasswordOfAUrlThatItRefuses) {
    using Arguments = std::vector<std::string>;
    for (const Arguments& arguments :
         {Arguments{"--etcd", "http://user:hunter2@a:2379"},
          Arguments{"--etcd", "http://a:2379,http://user:hunter2@b:2379"},
          Arguments{"--etcd", "http://a:2379", "http://user:hun@ter2@b:2379"},
          Arguments{"--unknown=http://user:hunter2@a:2379"}}) {
        const auto result = RegistryProcess(arguments).wait();
        EXPECT_TRUE(exitedWith(result, 125)) << arguments.back();
        EXPECT_THAT(result.errors, AllOf(Not(HasSubstr("hun")), Not(HasSubstr("ter2"))));
    }
}

TEST(TheRegistryProgram, PrintsItsVersion) {
    const auto result = RegistryProcess({"--version"}).wait();
    EXPECT_TRUE(exitedWith(result, 0));
    EXPECT_THAT(result.output, MatchesRegex("orvx-registry [0-9]+\\.[0-9]+\\.[0-9]+\n"));
    EXPECT_THAT(result.errors, IsEmpty());
}

TEST(TheRegistryProgram, ExplainsItsOptions) {
    const auto result = RegistryProcess({"--help"}).wait();
    EXPECT_TRUE(exitedWith(result, 0));
    for (const char* option : {"--host", "--port", "--max-body", "127.0.0.1", "8500", "1048576"}) {
        EXPECT_THAT(result.output, HasSubstr(option));
    }
}

/// The completions of bash for the last word.
std::set<std::string> completions(std::vector<std::string> words) {
    const std::string script = R"(
        source "$0"
        COMP_WORDS=("$@")
        COMP_CWORD=$(($# - 1))
        _orvx_registry
        printf '%s\n' "${COMPREPLY[@]}")";
    words.insert(
        words.begin(),
        {"bash", "-c", script,
         std::string(paths::kRegistrySources) + "/orvx-registry.bash-completion", "orvx-registry"});
    const auto result = ChildProcess("/usr/bin/env", words).wait();
    EXPECT_THAT(result.errors, IsEmpty());
    std::istringstream output(result.output);
    return {std::istream_iterator<std::string>(output), {}};
}

TEST(TheCompletion, OffersEveryOptionAndTheFilesThatSomeTake) {
    const std::string help = RegistryProcess({"--help"}).wait().output;
    const std::regex option("\n  (?:-h, *)?(--[-a-z]+)");
    std::set<std::string> options;
    for (std::sregex_iterator at(help.begin(), help.end(), option), end; at != end; ++at) {
        options.insert((*at)[1]);
    }
    std::set<std::string> words = options;
    words.insert({"list", "get", "rm", "watch"});
    EXPECT_EQ(completions({""}), words);
    for (const char* command : {"list", "get", "rm", "watch"}) {
        const std::string its = RegistryProcess({command, "--help"}).wait().output;
        std::set<std::string> known;
        for (std::sregex_iterator at(its.begin(), its.end(), option), end; at != end; ++at) {
            known.insert((*at)[1]);
        }
        EXPECT_EQ(completions({command, "--"}), known) << command;
    }
    EXPECT_EQ(completions({"watch", "--exec", "printen"}), std::set<std::string>{"printenv"});
    EXPECT_EQ(completions({"--st"}), std::set<std::string>{"--store"});
    EXPECT_THAT(completions({"--port", ""}), IsEmpty());
    const TemporaryFolder folder;
    const std::string file = folder / "faults";
    std::ofstream(file) << '\n';
    EXPECT_EQ(completions({"--script", folder / "f"}), std::set<std::string>{file});
    EXPECT_EQ(completions({"--log", folder / "f"}), std::set<std::string>{file});
}

std::vector<RawConnection> connect(std::size_t count, std::uint16_t port) {
    std::vector<RawConnection> connections;
    connections.reserve(count);
    while (connections.size() < count) {
        connections.emplace_back(port);
    }
    return connections;
}

TEST(TheRegistryProgram, SurvivesAShortageOfFileDescriptors) {
    RegistryProcess program({"--port", "0"});
    const auto port = program.port();
    const rlimit few{32, 32};
    ASSERT_EQ(::prlimit(program.pid(), RLIMIT_NOFILE, &few, nullptr), 0);
    auto served = connect(20, port);
    auto waiting = connect(20, port);  // most of them wait for a descriptor
    EXPECT_EQ(waiting.back().ask(makeRequest("HEAD", "/")).result(), http::status::ok);
    served.clear();
    for (RawConnection& connection : waiting) {
        EXPECT_EQ(connection.ask(makeRequest("HEAD", "/")).result(), http::status::ok);
    }
}

// Before, there was a limit at which it listened and never answered.
TEST(TheRegistryProgram, EndsWithAReasonIfItsFileDescriptorsSufficeForNoConnection) {
    bool hasFailed = false;
    bool hasServed = false;
    for (int limit = 4; limit <= 24 && !hasServed; ++limit) {
        ChildProcess program("/bin/sh", {"-c", "ulimit -n $1; exec \"$0\" --port 0",
                                         RegistryProcess::path(), std::to_string(limit)});
        std::string line;
        try {
            line = program.awaitOutput("\n");
        } catch (const std::runtime_error&) {
            const auto result = program.wait();
            EXPECT_TRUE(exitedWith(result, 125) || exitedWith(result, 127)) << result.status;
            EXPECT_THAT(result.errors, HasSubstr("open"));
            hasFailed |= exitedWith(result, 125);
            continue;
        }
        hasServed = true;
        const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
        EXPECT_EQ(RawConnection(port).ask(makeRequest("HEAD", "/")).result(), http::status::ok)
            << limit;
    }
    EXPECT_TRUE(hasFailed);
    EXPECT_TRUE(hasServed);
}

// Before, a client got every descriptor, and the replica never had the entries.
TEST(TheRegistryProgram, ReachesEtcdWhileClientsHoldAllFileDescriptors) {
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        FakeEtcd etcd;
        etcd.setScript("kv/range", [](const auto&, const auto&) {
            return FakeEtcd::Answer{{}, 0};
        });
        const std::string url = etcd.url();
        RegistryProcess program(
            {"--port", "0", "--etcd", "http://" + host + url.substr(url.rfind(':'))});
        const auto port = program.port();
        program.awaitErrors("orvx-registry: etcd: ");  // the next attempt is made after a pause
        const rlimit few{32, 32};
        ASSERT_EQ(::prlimit(program.pid(), RLIMIT_NOFILE, &few, nullptr), 0);
        auto clients = connect(40, port);
        RawConnection& served = clients.back();
        EXPECT_EQ(served.ask(makeRequest("GET", "/-/health")).result(), http::status::ok);
        etcd.setScript("kv/range", {});
        const Replica other({url});
        other.put("/lamp");
        await([&] {
            const std::string list = served.ask(makeRequest("GET", "/")).body();
            return list.find("\"/lamp\"") != std::string::npos;
        });
    }
}

}  // namespace
}  // namespace orvx::registry
