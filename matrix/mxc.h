#pragma once
// Content URIs in the library's own namespace; the rule itself is base/mxc.h.

#include "base/mxc.h"

namespace tovan::matrix {

using base::kContentUriLimit;
using base::kInvalidContentUriText;
using base::MxcUri;
using base::parse_mxc_uri;

}  // namespace tovan::matrix
