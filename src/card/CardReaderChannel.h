#pragma once

#include "card/CardChannel.h"
#include "card/CardReaderService.h"

#include <memory>

namespace orvane {

// The card road of the program: card operations over the PC/SC transport, each holding
// the command lock for all its exchanges.
class CardReaderChannel final : public CardChannel {
public:
    explicit CardReaderChannel(std::shared_ptr<CardReaderService> reader) : m_reader(std::move(reader)) {}
    Task<std::unique_ptr<Operation>> beginOperation() override;
    // CardReaderService::fetchToken: the plug-in's fetch under the card lock.
    Task<std::string> fetchToken(std::string pin, std::string url) override;

private:
    std::shared_ptr<CardReaderService> m_reader;
};

} // namespace orvane
