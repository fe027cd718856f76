// RLP: the reader, the writer and the mapping of records, sequences and arrays.
#pragma once

#include "eth/rlp/errors.hpp"
#include "eth/rlp/object_serialization.hpp"
#include "eth/rlp/reader.hpp"
#include "eth/rlp/writer.hpp"
