#pragma once

namespace json {

// The kinds of JSON value, as the readers of request bodies and of tokens tell them apart.
enum class JsonKind { kNull, kBool, kNumber, kString, kArray, kObject };

}  // namespace json
