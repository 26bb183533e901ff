// The card's floor: the time of one bare exchange with the simulated card through pcscd,
// measured beside the program (the reader is shared), so load figures can be read against
// what the card itself allows. Prints the median and the 90th percentile of N SELECTs of
// the fiscal applet.
#include "cardsim/core/ApduCard.h"

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int fail(const char* what, LONG code)
{
    std::fprintf(stderr, "cardfloor: %s: %s (0x%08lX)\n", what, pcsc_stringify_error(code),
                 static_cast<unsigned long>(code));
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    SCARDCONTEXT context = 0;
    if (const LONG rc = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context); rc != SCARD_S_SUCCESS)
        return fail("context", rc);
    DWORD length = 0;
    if (const LONG rc = SCardListReaders(context, nullptr, nullptr, &length); rc != SCARD_S_SUCCESS)
        return fail("readers", rc);
    std::string readers(length, '\0');
    if (const LONG rc = SCardListReaders(context, nullptr, readers.data(), &length); rc != SCARD_S_SUCCESS)
        return fail("readers", rc);
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (const LONG rc = SCardConnect(context, readers.c_str(), SCARD_SHARE_SHARED,
                                     SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
        rc != SCARD_S_SUCCESS)
        return fail("connect", rc);

    const orvane::Bytes& aid = orvane::test::ApduCard::kAid;
    std::vector<BYTE> select = {0x00, 0xA4, 0x04, 0x00, static_cast<BYTE>(aid.size())};
    select.insert(select.end(), aid.begin(), aid.end());
    const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    std::vector<double> micros;
    for (int i = 0; i < count; ++i) {
        BYTE answer[258];
        DWORD answerLength = sizeof(answer);
        const auto start = std::chrono::steady_clock::now();
        const LONG rc = SCardTransmit(card, pci, select.data(), DWORD(select.size()), nullptr, answer, &answerLength);
        const auto end = std::chrono::steady_clock::now();
        if (rc != SCARD_S_SUCCESS)
            return fail("transmit", rc);
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
    std::sort(micros.begin(), micros.end());
    std::printf("card floor: one exchange through pcscd, median %.2f ms, p90 %.2f ms (%d SELECTs)\n",
                micros[micros.size() / 2] / 1000, micros[micros.size() * 9 / 10] / 1000, count);
    return 0;
}
