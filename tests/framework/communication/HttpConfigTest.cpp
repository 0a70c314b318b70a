// Invalid configurations, which are refused before anything is sent, and the messages.

#include "HttpTest.h"

#include <orvx/utility/OrvFoundationException.h>

#include <string>
#include <vector>

namespace orvx::testing {
namespace {

using communication::HttpCredentials;
using communication::TlsConfig;
using ::testing::EndsWith;
using utility::OrvFoundationException;
using namespace std::string_literals;

class AConfiguration : public HttpTest {
  protected:
    /// The message of makeSession(); init() must refuse the configuration with the same one.
    std::string refusalOf(const HttpConfig& config) {
        try {
            session(config);
        } catch (const OrvFoundationException& atSession) {
            EXPECT_EQ(atSession.errorCode(), 0);
            EXPECT_EQ(refusalAtInit(config), atSession.what());
            return atSession.what();
        }
        return refusalAtInit(config);
    }
    static std::string refusalAtInit(const HttpConfig& config) {
        OrvClientCommunicationContext context;
        context.setHttpConfig(config);
        try {
            context.init();
        } catch (const OrvFoundationException& atInit) {
            return atInit.what();
        }
        return "";
    }
    std::string refusalOfEndpoint(const std::string& host, std::uint32_t port = 80) {
        try {
            session(port, {}, host);
        } catch (const OrvFoundationException& exception) {
            return exception.what();
        }
        return "";
    }
    static HttpConfig withHeader(const std::string& name, const std::string& value = "x") {
        HttpConfig config;
        config.headers = {{"X-Fine", "fine"}, {name, value}};
        return config;
    }
};

TEST_F(AConfiguration, IsFineByDefault) {
    EXPECT_EQ(refusalOf({}), "");
}

TEST_F(AConfiguration, NeedsPositiveTimeoutsAndBounds) {
    const std::string rest = " must be greater than zero.";
    HttpConfig config;
    config.connectTimeout = std::chrono::milliseconds(0);
    EXPECT_EQ(refusalOf(config), "HttpConfig::connectTimeout" + rest);
    config = {};
    config.requestTimeout = std::chrono::milliseconds(-1);
    EXPECT_EQ(refusalOf(config), "HttpConfig::requestTimeout" + rest);
    config = {};
    config.connectionsPerEndpoint = 0;
    EXPECT_EQ(refusalOf(config), "HttpConfig::connectionsPerEndpoint" + rest);
    config = {};
    config.maxHeaderBytes = 0;
    EXPECT_EQ(refusalOf(config), "HttpConfig::maxHeaderBytes" + rest);
    config = {};
    config.maxBodyBytes = 0;
    EXPECT_EQ(refusalOf(config), "HttpConfig::maxBodyBytes" + rest);
}

TEST_F(AConfiguration, HasNoControlCharactersInItsTexts) {
    const std::string rest = " must not contain control characters.";
    for (const std::string& text : {"a\r\nX: y"s, "a\nb"s, "a\0b"s, "\t"s, "\x7F"s}) {
        HttpConfig config;
        config.userAgent = text;
        EXPECT_EQ(refusalOf(config), "HttpConfig::userAgent" + rest);
        EXPECT_EQ(refusalOf(withHeader("X-Y", text)),
                  "HttpConfig::headers: the value of X-Y" + rest);
        config = {};
        config.tls.authorityFile = text;
        EXPECT_EQ(refusalOf(config), "HttpConfig::tls.authorityFile" + rest);
        config = {};
        config.tls.authorityFolder = text;
        EXPECT_EQ(refusalOf(config), "HttpConfig::tls.authorityFolder" + rest);
        config = {};
        config.tls.clientCertificateFile = text;
        EXPECT_EQ(refusalOf(config), "HttpConfig::tls.clientCertificateFile" + rest);
        config = {};
        config.tls.clientKeyFile = text;
        EXPECT_EQ(refusalOf(config), "HttpConfig::tls.clientKeyFile" + rest);
    }
}

TEST_F(AConfiguration, HasHeadersWithProperNamesOnly) {
    for (const std::string& name : {""s, "A B"s, "A:"s, "A\r\nB"s, "\xC3\xA4"s, "A\0"s}) {
        EXPECT_EQ(refusalOf(withHeader(name)),
                  "HttpConfig::headers contains a name that no header can have.");
    }
    EXPECT_EQ(refusalOf(withHeader("!#$%&'*+-.^_`|~09azAZ", "")), "");
}

TEST_F(AConfiguration, LeavesTheLibrarysOwnHeadersAlone) {
    for (const std::string name : {"Content-Type", "accept", "CONTENT-LENGTH", "Host",
                                   "Transfer-Encoding", "expect", "Connection"}) {
        EXPECT_EQ(refusalOf(withHeader(name)), "HttpConfig::headers must not contain " + name +
                                                   ", which the library sets itself.");
    }
}

TEST_F(AConfiguration, DoesNotHaveAKeyWithoutACertificate) {
    HttpConfig config;
    config.tls.enabled = true;
    config.tls.clientKeyFile = "key.pem";
    EXPECT_EQ(refusalOf(config), "HttpConfig::tls.clientKeyFile needs a clientCertificateFile.");
}

TEST_F(AConfiguration, DoesNotHaveFilesForTlsWithoutTls) {
    for (const auto file : {&TlsConfig::authorityFile, &TlsConfig::authorityFolder,
                            &TlsConfig::clientCertificateFile, &TlsConfig::clientKeyFile}) {
        HttpConfig config;
        config.tls.*file = "/";
        EXPECT_THAT(refusalOf(config), EndsWith(" is set, and HttpConfig::tls.enabled is not."));
    }
}

TEST_F(AConfiguration, DoesNotAskForTlsAndLeaveItOff) {
    const std::string rest = " is set, and HttpConfig::tls.enabled is not.";
    HttpConfig config;
    config.tls.lowestVersion = TlsConfig::Version::Tls13;
    EXPECT_EQ(refusalOf(config), "HttpConfig::tls.lowestVersion" + rest);
    config = {};
    config.tls.disableServerVerification = true;
    EXPECT_EQ(refusalOf(config), "HttpConfig::tls.disableServerVerification" + rest);
    config.tls.enabled = true;
    config.tls.lowestVersion = TlsConfig::Version::Tls13;
    EXPECT_EQ(refusalOf(config), "");
}

TEST_F(AConfiguration, DoesNotHaveCredentialsTwice) {
    HttpConfig config = withHeader("authorization");
    EXPECT_EQ(refusalOf(config), "");
    config.credentials = std::make_shared<HttpCredentials>();
    EXPECT_EQ(refusalOf(config),
              "HttpConfig::headers must not contain Authorization beside HttpConfig::credentials.");
    config = withHeader("proxy-authorization");
    config.proxy = "http://localhost:3128";
    EXPECT_EQ(refusalOf(config), "");
    config.proxyCredentials = std::make_shared<HttpCredentials>();
    EXPECT_EQ(refusalOf(config),
              "HttpConfig::headers must not contain Proxy-Authorization beside "
              "HttpConfig::proxyCredentials.");
}

TEST_F(AConfiguration, DoesNotShowTheRegistryWhatIsForTheProxy) {
    const std::string refusal =
        "HttpConfig::headers must not contain Proxy-Authorization, which the registry would be "
        "sent: use HttpConfig::proxyCredentials.";
    HttpConfig config = withHeader("proxy-authorization");
    EXPECT_EQ(refusalOf(config), refusal) << "there is no proxy";
    config.proxy = "http://localhost:3128";
    EXPECT_EQ(refusalOf(config), "") << "the proxy reads the headers";
    config.tls.enabled = true;
    EXPECT_EQ(refusalOf(config), refusal) << "they go through the proxy unread";
}

TEST_F(AConfiguration, HasNoCredentialsForAProxyWithoutOne) {
    HttpConfig config;
    config.proxyCredentials = std::make_shared<HttpCredentials>();
    EXPECT_EQ(refusalOf(config), "HttpConfig::proxyCredentials needs a proxy.");
}

TEST_F(AConfiguration, HasAProxyWithASchemeAHostAndAPortOnly) {
    HttpConfig config;
    for (const std::string& url :
         {"proxy"s, "proxy:3128"s, "https://proxy:3128"s, "socks5://proxy:1080"s, "http://proxy"s,
          "http://proxy:"s, "http://proxy:0"s, "http://proxy:65536"s, "http://proxy:123456"s,
          "http://proxy:80/"s, "http://:3128"s, "http://user:secret@proxy:3128"s,
          "http://user@proxy:3128"s, "http://a b:3128"s, "http://proxy:3128\r\n"s, "http://::1:80"s,
          "http://[::1]"s, "http://"s, " http://proxy:3128"s}) {
        config.proxy = url;
        EXPECT_EQ(
            refusalOf(config),
            "HttpConfig::proxy must be of the form http://host:port, without a user or a path.")
            << url;
    }
    for (const std::string& url :
         {"http://proxy:3128"s, "http://127.0.0.1:1"s, "http://[::1]:65535"s}) {
        config.proxy = url;
        EXPECT_EQ(refusalOf(config), "") << url;
    }
}

TEST_F(AConfiguration, HasAUnixSocketWithAPathThatFits) {
    HttpConfig config;
    config.unixSocketPath = std::string(107, 'x');
    EXPECT_EQ(refusalOf(config), "");
    config.unixSocketPath += 'x';
    EXPECT_EQ(refusalOf(config), "HttpConfig::unixSocketPath must not be longer than 107 bytes.");
    config.unixSocketPath = "\0abstract"s;
    EXPECT_EQ(refusalOf(config), "HttpConfig::unixSocketPath must not contain control characters.");
}

TEST_F(AConfiguration, HasOneWayToTheServerOnly) {
    HttpConfig config;
    config.unixSocketPath = "registry.socket";
    config.proxy = "http://localhost:3128";
    EXPECT_EQ(refusalOf(config),
              "HttpConfig::proxy and HttpConfig::unixSocketPath cannot be used together.");
}

TEST_F(AConfiguration, IsTakenOverByTheNextInit) {
    HttpConfig config;
    config.userAgent = "Agent/2";
    context_.setHttpConfig(config);
    context_.init();
    EXPECT_EQ(context_.getHttpConfig().userAgent, "OrvxServiceRegistryClient");
    context_.deinit();
    context_.init();
    EXPECT_EQ(context_.getHttpConfig().userAgent, "Agent/2");
}

TEST_F(AConfiguration, ThatIsRefusedCanBePutRight) {
    OrvClientCommunicationContext context;
    HttpConfig config;
    config.maxBodyBytes = 0;
    context.setHttpConfig(config);
    EXPECT_THROW(context.init(), OrvFoundationException);
    context.setHttpConfig({});
    context.init();
    EXPECT_EQ(put(context.getUnavailableSession()).getCommunicationStatus(),
              CommunicationStatus::NoSession);
}

TEST_F(AConfiguration, HasNoEndpointWithAnImpossiblePort) {
    EXPECT_EQ(refusalOfEndpoint("localhost", 0),
              "The port of an endpoint must be between 1 and 65535, not 0.");
    EXPECT_EQ(refusalOfEndpoint("localhost", 65536),
              "The port of an endpoint must be between 1 and 65535, not 65536.");
    EXPECT_EQ(refusalOfEndpoint("localhost", 65535), "");
}

TEST_F(AConfiguration, HasNoEndpointWhoseHostCouldMeanSomethingElse) {
    for (const std::string& host :
         {""s,     "a b"s,      "a@b"s,  "a/b"s,      "a?b"s,    "a#b"s,  "a\\b"s,
          "a:80"s, "a\r\n"s,    "a\0b"s, "\xC3\xA4"s, "[a]"s,    "[::1"s, "::1]"s,
          "[]"s,   "[::1]:80"s, "::1%"s, "::1%a/b"s,  ":"s,      "::g"s,  "[127.0.0.1]"s,
          "%41"s,  "a%20b"s,    "*"s,    "::1\0"s,    "[[::1]]"s}) {
        EXPECT_EQ(refusalOfEndpoint(host),
                  "The host of an endpoint must be a name, an IPv4 address or an IPv6 address.")
            << host;
    }
}

TEST_F(AConfiguration, MayHaveAnyProperHost) {
    for (const char* const host : {"localhost", "a.b-c_d.example.", "127.0.0.1", "::1", "[::1]",
                                   "fe80::1%eth0", "[fe80::1%eth0]", "::ffff:127.0.0.1", "A"}) {
        EXPECT_EQ(refusalOfEndpoint(host), "") << host;
    }
}

}  // namespace
}  // namespace orvx::testing
