/*
 * Drives SmartCardReader and the card-backed OpenSSL key against a simulated card, with
 * FakeCardPcsc standing between them to record commands, rewrite answers and play another program.
 * The first fixture stacks card, PC/SC and reader, and its connectPki brings them to a verified
 * PIN with an empty command log. The signing fixture adds a key made from the card's certificate
 * and fills the shared signingContext, through which a signature asked of OpenSSL finds the
 * reader, the version and the PIN. That context outlives a single test, so it has to be cleared
 * again afterwards.
 */
#include "SmartCardReader.h"

#include "CardKey.h"
#include "FakeCardPcsc.h"

#include "cardsim/core/CardCrypto.h"
#include "cardsim/core/CardPki.h"
#include "support/TestText.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <chrono>
#include <thread>

using namespace veltra;
using orvane::test::hex;

namespace {

// The left operand is taken by value so that it can grow and be returned. This lets the expected
// commands be written as header + data + trailing length byte.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// VERIFY for the PIN "1234": 04 is the number of PIN bytes, and 31 to 34 are its ASCII digits. No
// expected length follows, which matters for the test of wrong-length answers.
const Bytes kVerify = hex("00 20 00 80 04 31 32 33 34");

// Gives each test a fresh card, PC/SC and reader, not yet connected.
class SmartCardReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        card = std::make_unique<orvane::test::ApduCard>(orvane::test::simulatedCardConfig());
        // The second name is there to be filtered out of the reader list; the card sits in the
        // first one.
        pcsc = std::make_shared<test::FakeCardPcsc>(card.get(),
                                                    std::vector<std::string>{"Virtual Reader 0", "Windows Hello X"});
        reader = std::make_unique<SmartCardReader>(pcsc);
    }

    // Follows the order the card needs: connect, select the applet in the form its version calls
    // for, then verify the PIN. The log is cleared last, so a test sees only the commands it
    // caused. A failed ASSERT leaves just this helper, not the test that called it.
    void connectPki()
    {
        ASSERT_TRUE(reader->Connect("Virtual Reader 0")) << reader->GetLastError();
        ASSERT_TRUE(reader->SelectPkiApplet(reader->GetSEVersion()));
        ASSERT_TRUE(reader->VerifyPin("1234"));
        pcsc->commands.clear();
    }

    // The declaration order counts: members are destroyed in reverse, so the reader goes before
    // the PC/SC it uses, and the card, which the PC/SC holds by plain pointer, goes last.
    std::unique_ptr<orvane::test::ApduCard> card;
    std::shared_ptr<test::FakeCardPcsc> pcsc;
    std::unique_ptr<SmartCardReader> reader;
};

TEST_F(SmartCardReaderTest, ListsReadersWithoutWindowsHelloAndNeedsAConnection)
{
    EXPECT_EQ(reader->ListReaders(), std::vector<std::string>{"Virtual Reader 0"});
    // Without a connection the answer is empty and the reason is found in GetLastError, the
    // pattern the other failing calls here follow as well.
    EXPECT_TRUE(reader->Transmit(BuildGetSeVersion()).empty());
    EXPECT_EQ(reader->GetLastError(), "Not connected to reader");
    EXPECT_FALSE(reader->Connect("Other"));
    EXPECT_EQ(reader->GetLastError(), "SCardConnect failed with error 0x80100009");
    // A null card is enough because listing an empty set of readers never reaches it.
    SmartCardReader none(std::make_shared<test::FakeCardPcsc>(nullptr, std::vector<std::string>{}));
    EXPECT_TRUE(none.ListReaders().empty());
    EXPECT_EQ(none.GetLastError(), "SCardListReaders failed with error 0x8010002e (No readers available)");
}

TEST_F(SmartCardReaderTest, ContextIsEstablishedAgainOnceWhenTheServiceWentAway)
{
    // Listing first gives the reader a context that the restart below can make stale.
    ASSERT_EQ(reader->ListReaders().size(), 1u);
    for (const LONG code : {static_cast<LONG>(SCARD_E_NO_SERVICE), static_cast<LONG>(SCARD_E_SERVICE_STOPPED)}) {
        pcsc->restartService(code);
        // Counted after the restart, so the difference of exactly 1 shows that one new context was
        // made and the call then repeated on it.
        const int before = pcsc->contextsEstablished;
        EXPECT_TRUE(reader->Connect("Virtual Reader 0")) << reader->GetLastError();
        EXPECT_EQ(pcsc->contextsEstablished, before + 1);
        pcsc->restartService(code);
        EXPECT_EQ(reader->ListReaders().size(), 1u) << reader->GetLastError();
    }
    // The stale context now fails with a code that does not say the service went away, so the
    // error goes to the caller and no new context is tried.
    pcsc->restartService(static_cast<LONG>(SCARD_E_INVALID_HANDLE));
    EXPECT_FALSE(reader->Connect("Virtual Reader 0")) << "only a service that went away is retried";
}

TEST_F(SmartCardReaderTest, WrongLengthIsAskedAgainOnlyForCommandsWithLe)
{
    ASSERT_TRUE(reader->Connect("Virtual Reader 0"));
    // The card now refuses a command whose expected length is not exact and names the right one.
    // The version is 12 bytes, so the command ending in 00 is sent again ending in 0C.
    card->setWrongLengthAnswers(true);
    EXPECT_EQ(reader->GetSEVersion(), "3.2.5");
    EXPECT_EQ(pcsc->commands, (std::vector<Bytes>{hex("88 08 04 00 00"), hex("88 08 04 00 0C")}));
    card->setWrongLengthAnswers(false);
    ASSERT_TRUE(reader->SelectPkiApplet("3.2.5"));
    pcsc->commands.clear();
    // Makes the next VERIFY (instruction 20) answer 6C05, the same kind of wrong-length status.
    // Repeating the command could spend a second PIN try, so it has to count as a failure after
    // one sending.
    card->injectStatus(0x6C05, 0x20);
    EXPECT_FALSE(reader->VerifyPin("1234"));
    EXPECT_EQ(pcsc->commands, std::vector<Bytes>{kVerify}) << "a PIN command is never sent again";
    EXPECT_EQ(reader->GetLastError(), "PIN verification failed");
}

TEST_F(SmartCardReaderTest, VersionTextsAndTheSelectTheyLeadTo)
{
    // The version is three four-byte big-endian numbers, here 3, 2 and 2, ahead of the status 90
    // 00. With only the status there is no number to read, and the parts are 0.
    EXPECT_EQ(FormatSeVersion(hex("00 00 00 03 00 00 00 02 00 00 00 02 90 00")), "3.2.2");
    EXPECT_EQ(FormatSeVersion(hex("90 00")), "0.0.0");
    // The last two bytes of the SELECT change between 3.1.0 and 3.1.1. An empty or unreadable
    // version takes the form of the older cards.
    const struct {
        const char* version;
        Bytes tail;
    } cases[] = {{"3.1.1", hex("00 09")}, {"3.1.0", hex("02 01")}, {"2.9.9", hex("02 01")},
                 {"", hex("02 01")},      {"4.0.0", hex("00 09")}, {"3.x.9", hex("02 01")}};
    for (const auto& c : cases) {
        const Bytes select = BuildSelectPkiApplet(c.version).bytes();
        EXPECT_EQ(Bytes(select.end() - 2, select.end()), c.tail) << c.version;
    }
    ASSERT_TRUE(reader->Connect("Virtual Reader 0"));
    // Instruction 08 is the version query. Its failure gives an empty version, which by the table
    // above still leads to a usable SELECT.
    card->injectStatus(0x6D00, 0x08);
    EXPECT_EQ(reader->GetSEVersion(), "");
    EXPECT_EQ(reader->GetLastError(), "Failed to get SE version");
}

TEST_F(SmartCardReaderTest, CertificateIsCollectedThroughGetResponse)
{
    connectPki();
    // With at most 100 bytes per answer the certificate object cannot come at once, so the reader
    // has to fetch the rest piece by piece and join it.
    card->setChunkSize(100);
    const Bytes object = reader->ExportCertificate();
    EXPECT_EQ(object, orvane::test::card::certificateObject(orvane::test::cardKeys().identity.certificateDer));
    EXPECT_GT(pcsc->commands.size(), 5u);
    // Only the first command asks for the object. The four bytes compared leave out the last one,
    // the length asked for, which can differ between rounds.
    for (std::size_t i = 1; i < pcsc->commands.size(); ++i)
        EXPECT_EQ(Bytes(pcsc->commands[i].begin(), pcsc->commands[i].begin() + 4), hex("00 C0 00 00"));
    // A card that announces more data without end is left after a bound.
    pcsc->rewrite = [](const Bytes&, Bytes) { return hex("01 61 10"); };
    // The rewritten answer carries one byte and the status 61 10, so the announced rest never runs
    // out. The bytes gathered by then are dropped, not returned as a short certificate.
    EXPECT_TRUE(reader->ExportCertificate().empty());
    EXPECT_EQ(reader->GetLastError(), reader_text::kTooManyRounds);
}

// Another program's transaction is waited for within the card wait, by the connect (pcscd
// holds it back) and by the reader's own transaction; past it the reader lets go and says why.
TEST_F(SmartCardReaderTest, AnotherProgramsTransactionIsWaitedForWithinTheCardWait)
{
    using std::chrono::milliseconds;
    // Names the moment at which the other program steps in, relative to the reader's connect and
    // begin.
    enum class Other { releasesWhileWaited, keepsItPastTheConnect, takesItBeforeTheBegin, takesTheCard };
    const std::string busy = "The card is held by another program for more than 200 ms";
    const struct {
        Other other;
        bool connected;
        bool begun;
        std::string error;
    } cases[] = {
        {Other::releasesWhileWaited, true, true, ""},
        {Other::keepsItPastTheConnect, false, false, busy},
        {Other::takesItBeforeTheBegin, true, false, busy},
        {Other::takesTheCard, true, false, "SCardBeginTransaction failed with error 0x80100069 (Card was removed)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.other));
        card->insert();
        // The case that has to succeed gets the full card wait, so a slow thread does not fail it.
        // The others use 200 ms, the figure that then appears in the busy text.
        SmartCardReader bounded(pcsc, c.other == Other::releasesWhileWaited ? kCardWait : milliseconds(200));
        std::thread other;
        if (c.other == Other::releasesWhileWaited || c.other == Other::keepsItPastTheConnect)
            pcsc->holdElsewhere();
        if (c.other == Other::releasesWhileWaited)
            other = std::thread([this] {
                // Releasing before the connect has started to wait would test nothing, so the
                // thread first watches for a waiting call.
                while (!pcsc->waiting())
                    std::this_thread::yield();
                pcsc->releaseElsewhere();
            });
        EXPECT_EQ(bounded.Connect("Virtual Reader 0"), c.connected);
        // Taken only after the connect went through, so it is the begin that has to wait and give
        // up.
        if (c.other == Other::takesItBeforeTheBegin)
            pcsc->holdElsewhere();
        if (c.other == Other::takesTheCard)
            card->remove();
        // The begin is skipped when the connect failed, which keeps the connect's error in place
        // for the check below.
        EXPECT_EQ(c.connected && bounded.BeginTransaction(), c.begun);
        if (other.joinable())
            other.join();
        // Frees the card in the cases where no thread did so; otherwise the connect at the end of
        // the round would wait too.
        pcsc->releaseElsewhere();
        EXPECT_EQ(bounded.GetLastError(), c.error);
        if (c.begun) {
            EXPECT_FALSE(bounded.GetSEVersion().empty());
            EXPECT_EQ(pcsc->sentInTransaction.back(), true);
            bounded.EndTransaction();
        } else if (!c.error.empty()) {
            EXPECT_TRUE(bounded.Transmit(BuildGetSeVersion()).empty()) << "the reader let the card go";
        }
        // Once the other program lets go, the reader connects again.
        card->insert();
        EXPECT_TRUE(bounded.Connect("Virtual Reader 0")) << bounded.GetLastError();
    }
}

TEST_F(SmartCardReaderTest, SignDataSendsTheCommandsOfItsSize)
{
    connectPki();
    // The two commands sent ahead of the signature for 51 bytes. BuildMseSetDst(true), checked
    // further down, has 17 where this one has 57.
    const Bytes mse57 = hex("00 22 41 B6 06 80 01 57 84 01 81");
    const Bytes df20 = hex("00 CB A0 00 04 5C 02 DF 20 00");
    const Bytes data51(51, 0x11);
    EXPECT_EQ(reader->SignData(data51, false).size(), 256u) << reader->GetLastError();
    // The length byte 33 is 51, and the closing 00 asks for the signature in the answer. This size
    // fits one command, so no chaining is used.
    EXPECT_EQ(pcsc->commands, (std::vector<Bytes>{mse57, df20, hex("00 2A 9E 9A 33") + data51 + hex("00")}));

    const Bytes data300(300, 0x22);
    const std::vector<Command> chained = BuildPsoCdsChained(data300);
    // 300 bytes become 250 (FA) and 50 (32). The first command has class 10, meaning more follows,
    // and asks for no answer; only the last has class 00 and the trailing 00. Data of 20 bytes
    // gives a single plain command.
    ASSERT_EQ(chained.size(), 2u);
    EXPECT_EQ(chained[0].bytes(), hex("10 2A 9E 9A FA") + Bytes(250, 0x22));
    EXPECT_EQ(chained[1].bytes(), hex("00 2A 9E 9A 32") + Bytes(50, 0x22) + hex("00"));
    EXPECT_EQ(BuildPsoCdsChained(Bytes(20, 1)).front().bytes(), hex("00 2A 9E 9A 14") + Bytes(20, 1) + hex("00"));
    EXPECT_EQ(BuildMseSetDst(true).bytes(), hex("00 22 41 B6 06 80 01 17 84 01 81"));

    // The injected status is used up by this one call: the next SignData gets past the algorithm
    // step and fails later, at the signature.
    card->injectStatus(0x6A88, 0x22);
    EXPECT_TRUE(reader->SignData(data51, false).empty());
    EXPECT_EQ(reader->GetLastError(), "Failed to set signing algorithm, SW=6a88");
    // A single byte cannot hold a status word, so the error text says so instead of reading past
    // the answer.
    pcsc->rewrite = [](const Bytes& command, Bytes answer) { return command[1] == 0x2A ? hex("69") : answer; };
    EXPECT_TRUE(reader->SignData(data51, false).empty());
    EXPECT_EQ(reader->GetLastError(), "Signing failed with SW=unknown (response too short)");
    pcsc->rewrite = [](const Bytes& command, Bytes answer) { return command[0] == 0x10 ? hex("69 82") : answer; };
    EXPECT_TRUE(reader->SendChained(BuildPsoCdsChained(data300)).empty());
    EXPECT_EQ(reader->GetLastError(), "Chained command failed");
}

TEST(CardKeyTest, DigestInfoHasThePrefixOfItsHash)
{
    const unsigned char hash[64] = {};
    // The prefix is chosen by the hash identifier: 19 bytes for SHA-256, so 32 + 19 = 51, and 15
    // for SHA-1, so 20 + 15 = 35. The length only sets how many hash bytes follow, as 20 + 19 = 39
    // shows. NID_md5_sha1 and 675 get no prefix, and the hash passes through as it is.
    const struct {
        int nid;
        unsigned int length;
        std::size_t expected;
    } cases[] = {{NID_sha256, 32, 51}, {NID_sha512, 64, 83},   {NID_sha1, 20, 35}, {NID_sha384, 48, 67},
                 {NID_sha256, 20, 39}, {NID_md5_sha1, 36, 36}, {675, 28, 28}};
    for (const auto& c : cases)
        EXPECT_EQ(CreateDigestInfo(c.nid, hash, c.length).size(), c.expected) << c.nid << "/" << c.length;
    const Bytes sha256 = CreateDigestInfo(NID_sha256, hash, 32);
    // The lengths inside the prefix have to fit the whole: 31 is 49, the 51 bytes less the first
    // two, and the final 20 is the 32 bytes of hash.
    EXPECT_EQ(Bytes(sha256.begin(), sha256.begin() + 19),
              hex("30 31 30 0d 06 09 60 86 48 01 65 03 04 02 01 05 00 04 20"));
}

// OpenSSL's own signing road (EVP_DigestSign, as libssl signs a CertificateVerify) through
// the card-backed key and the simulated card.
class CardKeySigningTest : public SmartCardReaderTest {
protected:
    void SetUp() override
    {
        SmartCardReaderTest::SetUp();
        // d2i_X509 moves the pointer it is given, so it gets a copy and the shared certificate
        // bytes stay where they are.
        const unsigned char* cursor = orvane::test::cardKeys().identity.certificateDer.data();
        certificate = d2i_X509(nullptr, &cursor,
                               static_cast<long>(orvane::test::cardKeys().identity.certificateDer.size()));
        std::string error;
        key = CreateSmartCardKey(certificate, error);
        ASSERT_NE(key, nullptr) << error;
        connectPki();
        // The key itself holds no reader; the signing hook looks here when OpenSSL asks for a
        // signature. All three values must be set before sign is called.
        SigningContext& context = signingContext();
        context.g_current_reader = reader.get();
        context.se_version = "3.2.5";
        context.pin.assign("1234");
    }
    // Runs even when SetUp stopped early, and the OpenSSL frees accept null. The reader pointer is
    // reset because the fixture destroys the reader next and the context would keep a dangling
    // pointer.
    void TearDown() override
    {
        EVP_PKEY_free(key);
        X509_free(certificate);
        signingContext().g_current_reader = nullptr;
        signingContext().pin.wipe();
    }

    // Returns the signature, or nothing when OpenSSL reports a failure; the reason is then in
    // signingContext().signing_error.
    Bytes sign(const std::string& message)
    {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        // In and out value: first the room in the buffer, then the size of the signature, to which
        // the buffer is cut.
        std::size_t size = 512;
        Bytes out(size);
        const bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1
            && EVP_DigestSign(md, out.data(), &size, reinterpret_cast<const unsigned char*>(message.data()),
                              message.size())
                == 1;
        EVP_MD_CTX_free(md);
        out.resize(ok ? size : 0);
        return out;
    }

    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
};

TEST_F(CardKeySigningTest, CardSignsWhatOpenSslAsksAndThePeerCanVerifyIt)
{
    const std::string message = "client handshake messages";
    const Bytes signature = sign(message);
    ASSERT_EQ(signature.size(), 256u) << signingContext().signing_error;
    EXPECT_TRUE(orvane::test::card::rsaVerifySha256(orvane::test::cardKeys().identity.cardKey,
                                                    Bytes(message.begin(), message.end()), signature));
    // Selected and verified again right before the signature.
    ASSERT_GE(pcsc->commands.size(), 3u);
    // connectPki emptied the log, so these first commands come from the signing itself: A4 selects
    // the applet, and the PIN follows.
    EXPECT_EQ(pcsc->commands[0][1], 0xA4);
    EXPECT_EQ(pcsc->commands[1], kVerify);
}

TEST_F(CardKeySigningTest, ShortCardSignatureIsLeftPaddedToTheModulus)
{
    Bytes cardSignature;
    // Only the signing answer is changed. Of its 256 bytes 255 remain, and the two status bytes
    // are left out of the copy kept for comparison.
    pcsc->rewrite = [&](const Bytes& command, Bytes answer) {
        if (command[1] != 0x2A)
            return answer;
        answer.erase(answer.begin()); // the card dropped a leading byte
        cardSignature.assign(answer.begin(), answer.end() - 2);
        return answer;
    };
    const Bytes signature = sign("m");
    ASSERT_EQ(signature.size(), 256u);
    // RSA signatures are as long as the modulus, so a leading zero the card left out has to be put
    // back: 1 + 255 = 256. Padding at the end would change the number.
    EXPECT_EQ(signature[0], 0x00);
    EXPECT_EQ(Bytes(signature.begin() + 1, signature.end()), cardSignature);
}

TEST_F(CardKeySigningTest, HookFailuresLeaveTheirReason)
{
    // The refusal hits the PIN check that the hook makes before signing, so the text joins the
    // hook's step and the reader's own error.
    card->refusePin(1);
    EXPECT_TRUE(sign("m").empty());
    EXPECT_EQ(signingContext().signing_error, "Failed to re-verify PIN: PIN verification failed");
    // The signing answer brings 256 bytes and announces one more, which the following C0 command
    // delivers. The joined 257 bytes do not fit the modulus and are refused, not cut.
    pcsc->rewrite = [](const Bytes& command, Bytes answer) {
        if (command[1] == 0x2A)
            return Bytes(256, 1) + hex("61 01");
        return command[1] == 0xC0 ? hex("01 90 00") : answer;
    };
    EXPECT_TRUE(sign("m").empty());
    EXPECT_EQ(signingContext().signing_error, "Card signature is longer than the key's modulus (257 > 256 bytes)");
    // Without a reader the hook stops before any command, which the log, cleared here, confirms.
    signingContext().g_current_reader = nullptr;
    pcsc->commands.clear();
    EXPECT_TRUE(sign("m").empty());
    EXPECT_EQ(signingContext().signing_error, "Smart card reader not available for signing");
    EXPECT_TRUE(pcsc->commands.empty());
}

TEST(CardKeyCreationTest, OnlyRsaCertificatesGiveAKey)
{
    EVP_PKEY* ec = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    // The certificate takes its own reference to the key, so both are freed at the end.
    X509_set_pubkey(certificate, ec);
    std::string error;
    EXPECT_EQ(CreateSmartCardKey(certificate, error), nullptr);
    EXPECT_EQ(error, "Only RSA keys are currently supported");
    X509_free(certificate);
    EVP_PKEY_free(ec);
}

} // namespace
