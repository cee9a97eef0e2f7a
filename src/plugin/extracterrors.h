#pragma once

#include "platform/errors.h"

// The package or the plug-in record would make the extraction write outside its own folder.
class UnsafePathError : public AppError {
public:
    using AppError::AppError;
};
