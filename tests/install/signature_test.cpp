#include "installfixture.h"

#include "platform/signature.h"
#include "support/signingkey.h"

#include <optional>

namespace installtest {
namespace {

using testing_support::SigningKey;

enum class Key { Maker, None };
enum class Signer { Maker, Other, Nobody };

struct SignatureCase {
    const char* name;
    Key key;                   // what the program trusts
    bool withSha256;           // the manifest carries "sha256"
    Signer signer;             // who signs; Nobody: no "signature"
    const char* signedVersion; // what the signature covers
    bool signOtherDigest;
    bool serveOtherBytes;      // the server's package differs from the signed digest
    const char* signature;     // a literal "signature" in place of the real one
    const char* errorFragment; // null: installs
};

void PrintTo(const SignatureCase& c, std::ostream* os) {
    *os << c.name;
}

class InstallSignature : public InstallTest, public ::testing::WithParamInterface<SignatureCase> {
protected:
    const SigningKey maker;
    const SigningKey other;
};

// Only a release that the maker's key vouches for reaches the plug-in folder and PS.json.
TEST_P(InstallSignature, InstallsOnlyWhatTheMakersKeySigned) {
    const SignatureCase& c = GetParam();
    std::optional<ScopedEnv> trusted;
    if (c.key == Key::Maker) {
        trusted.emplace("VELMAR_RELEASE_PUBLIC_KEY", maker.publicKey().toUtf8());
    }
    ASSERT_TRUE(writeFile(psJsonPath(), registryOf({kOther})));

    const QByteArray digest = packageSha256();
    const QByteArray signedDigest = c.signOtherDigest ? QByteArray(64, 'e') : digest;
    QByteArray body = R"({"hostMinVersion":"23.0.0","name":"Velmar","pluginId":"com.velmar.ps",)"
                      R"("versionString":"1.2.0","url":")" +
                      server.url(kPackagePath).toEncoded() + "\"";
    if (c.withSha256) {
        body += R"(,"sha256":")" + digest + "\"";
    }
    if (c.signature) {
        body += R"(,"signature":")" + QByteArray(c.signature) + "\"";
    } else if (c.signer != Signer::Nobody) {
        const QByteArray bytes = releaseSignedBytes(QStringLiteral("com.velmar.ps"),
                                                    QString::fromLatin1(c.signedVersion),
                                                    QString::fromLatin1(signedDigest));
        const QString signature = (c.signer == Signer::Maker ? maker : other).sign(bytes);
        body += R"(,"signature":")" + signature.toLatin1() + "\"";
    }
    server.route(kManifestPath, HttpReply::ok(body + "}", "application/json"));
    QByteArray served = package;
    if (c.serveOtherBytes) {
        served[served.size() / 2] = static_cast<char>(served[served.size() / 2] ^ 0x01);
    }
    server.route(kPackagePath, HttpReply::ok(served));
    launch();

    press();
    const bool ok = finished(*installs);

    if (!c.errorFragment) {
        EXPECT_TRUE(ok) << labelText().toStdString();
        EXPECT_EQ(labelText(), kInstalled);
        EXPECT_EQ(readFile(psJsonPath()), registryOf({kOther, kMine}));
        EXPECT_TRUE(QFileInfo::exists(pluginFolder() + "/manifest.json"));
        return;
    }
    EXPECT_FALSE(ok);
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_EQ(shown.last().progress, -1);
    EXPECT_TRUE(shown.last().message.contains(QString::fromLatin1(c.errorFragment)))
        << shown.last().message.toStdString();
    EXPECT_FALSE(shown.contains(Shown{kInstalling, -1})) << "nothing is unpacked";
    EXPECT_FALSE(QFileInfo::exists(pluginFolder()));
    EXPECT_EQ(readFile(psJsonPath()), registryOf({kOther})) << "PS.json is untouched";
    EXPECT_FALSE(QFileInfo::exists(packageFile())) << "no refused download is kept";
    if (!c.serveOtherBytes) {
        EXPECT_EQ(server.requestCount(kPackagePath), 0)
            << "a release the key does not vouch for is not even downloaded";
    }
    EXPECT_TRUE(buttonSpins());
}

INSTANTIATE_TEST_SUITE_P(
    Table, InstallSignature,
    ::testing::Values(
        SignatureCase{"SignedByTheMaker", Key::Maker, true, Signer::Maker, "1.2.0", false, false,
                      nullptr, nullptr},
        SignatureCase{"SignedByAnotherKey", Key::Maker, true, Signer::Other, "1.2.0", false, false,
                      nullptr, "not signed by the plug-in's maker"},
        SignatureCase{"SignedForAnotherVersion", Key::Maker, true, Signer::Maker, "1.1.0", false,
                      false, nullptr, "not signed by the plug-in's maker"},
        SignatureCase{"SignedForAnotherDigest", Key::Maker, true, Signer::Maker, "1.2.0", true,
                      false, nullptr, "not signed by the plug-in's maker"},
        SignatureCase{"PackageBytesDifferFromTheSignedDigest", Key::Maker, true, Signer::Maker,
                      "1.2.0", false, true, nullptr, "corrupt or has been tampered with"},
        SignatureCase{"SignatureMissing", Key::Maker, true, Signer::Nobody, "1.2.0", false, false,
                      nullptr, "not signed"},
        SignatureCase{"Sha256Missing", Key::Maker, false, Signer::Maker, "1.2.0", false, false,
                      nullptr, "sha256"},
        SignatureCase{"MalformedBase64", Key::Maker, true, Signer::Maker, "1.2.0", false, false,
                      "not*base64==", "malformed"},
        SignatureCase{"NoKeyAndNoSignature", Key::None, true, Signer::Nobody, "1.2.0", false, false,
                      nullptr, nullptr},
        SignatureCase{"NoKeySignatureIgnored", Key::None, true, Signer::Other, "9.9.9", false,
                      false, nullptr, nullptr}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

} // namespace
} // namespace installtest
