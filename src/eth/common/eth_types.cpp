/*
 * Gives each chain-database method a default body that logs at debug level and returns a neutral
 * value: false, null, empty or default-constructed. Nothing is thrown, so a caller learns of the
 * missing feature only from the log or the result. A derived class overrides the methods it
 * supports.
 */
#include "eth/common/eth_types.hpp"

#include "scrivel/scrivel.hpp"

namespace eth {

void notImplemented() { SLOG_DEBUG("Method not implemented"); }

ciphra::MDigest AbstractChainDB::genesisHash() {
  notImplemented();
  return ciphra::MDigest{};
}
// Leaves the output header untouched, so callers may use it only after a true result.
bool AbstractChainDB::getBlockHeader(const HashOrNum&, BlockHeader&) {
  notImplemented();
  return false;
}
BlockHeader AbstractChainDB::getBestBlockHeader() {
  notImplemented();
  return BlockHeader{};
}
bool AbstractChainDB::getSuccessorHeader(const BlockHeader&, BlockHeader&, uint64_t) {
  notImplemented();
  return false;
}
bool AbstractChainDB::getAncestorHeader(const BlockHeader&, BlockHeader&, uint64_t) {
  notImplemented();
  return false;
}
// The null pointer means no body, so callers must test it before use.
std::shared_ptr<BlockBody> AbstractChainDB::getBlockBody(const ciphra::MDigest&) {
  notImplemented();
  return nullptr;
}
std::shared_ptr<Receipt> AbstractChainDB::getReceipt(const ciphra::MDigest&) {
  notImplemented();
  return nullptr;
}
TrieDatabaseRef AbstractChainDB::getTrieDB() {
  notImplemented();
  return nullptr;
}
Bytes AbstractChainDB::getCodeByHash(const ciphra::MDigest&) {
  notImplemented();
  return {};
}
// An empty result looks the same as a setting stored with no bytes.
Bytes AbstractChainDB::getSetting(const std::string&) {
  notImplemented();
  return {};
}
void AbstractChainDB::setSetting(const std::string&, const Bytes&) { notImplemented(); }
Bytes AbstractChainDB::getHeaderProof(const ProofRequest&) {
  notImplemented();
  return {};
}
Bytes AbstractChainDB::getProof(const ProofRequest&) {
  notImplemented();
  return {};
}
Bytes AbstractChainDB::getHelperTrieProof(const HelperTrieProofRequest&) {
  notImplemented();
  return {};
}
TransactionStatusMsg AbstractChainDB::getTransactionStatus(const ciphra::MDigest&) {
  notImplemented();
  // The default status is Unknown, with no data attached.
  return TransactionStatusMsg{};
}
void AbstractChainDB::addTransactions(const std::vector<Transaction>&) { notImplemented(); }
ValidationResult AbstractChainDB::persistBlocks(const std::vector<BlockHeader>&, const std::vector<BlockBody>&) {
  notImplemented();
  // OK here reflects no validation or storage; both lists are ignored.
  return ValidationResult::OK;
}

}  // namespace eth
