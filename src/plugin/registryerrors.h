#pragma once

#include "platform/errors.h"

// PS.json holds something that is not a registry: not JSON, not UTF-8, or an entry or member of
// the wrong shape. The message says which entry and member.
class RegistryFormatError : public AppError {
public:
    using AppError::AppError;
};
