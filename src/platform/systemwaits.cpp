#include "platform/systemwaits.h"

#include "platform/credentialstore.h"
#include "platform/systemproxy.h"

void boundSystemWaits(std::optional<std::chrono::milliseconds> limit) {
    systemproxy::setTimeLimit(limit);
    credentialstore::setReadTimeLimit(limit);
}
