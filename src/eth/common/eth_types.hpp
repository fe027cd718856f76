// The chain-database interface a node object may carry. A sub-protocol that
// serves blockchain data would reach the node's storage through it; this
// node carries none, so its `chain` stays empty and the base methods only
// report that they are not implemented.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bigword/bigword.hpp"
#include "ciphra/hash.hpp"
#include "toolbin/bytes.hpp"

namespace eth {

using toolbin::ByteArray;
using toolbin::Bytes;
using Address20 = ByteArray<20>;

struct HashOrNum {
  bool isHash = false;
  ciphra::MDigest hash{};
  bigword::UInt256 number{};
};

struct BlockHeader {
  ciphra::MDigest parentHash{}, ommersHash{};
  Address20 coinbase{};
  ciphra::MDigest stateRoot{}, txRoot{}, receiptRoot{};
  ByteArray<256> bloom{};
  bigword::UInt256 difficulty{}, blockNumber{};
  int64_t gasLimit = 0, gasUsed = 0;
  int64_t timestamp = 0;  // seconds since the Unix epoch
  Bytes extraData;
  ciphra::MDigest mixDigest{};
  ByteArray<8> nonce{};
};

struct Transaction {
  uint64_t accountNonce = 0;
  int64_t gasPrice = 0, gasLimit = 0;
  Address20 to{};
  bigword::UInt256 value{};
  Bytes payload;
  uint8_t V = 0;
  bigword::UInt256 R{}, S{};
  bool isContractCreation = false;
};

struct BlockBody {
  std::vector<Transaction> transactions;
  std::vector<BlockHeader> uncles;
};

struct Log {
  Address20 address{};
  std::vector<ciphra::MDigest> topics;
  Bytes data;
};

struct Receipt {
  struct StateRootOrStatus {
    bool isHash = false;
    ciphra::MDigest hash{};
    bool status = false;
  } stateRootOrStatus;
  int64_t cumulativeGasUsed = 0;
  ByteArray<256> bloom{};
  std::vector<Log> logs;
};

struct ProofRequest {
  ciphra::MDigest blockHash{};
  Bytes accountKey, key;
  uint64_t fromLevel = 0;
};

struct HelperTrieProofRequest {
  uint64_t subType = 0, sectionIdx = 0;
  Bytes key;
  uint64_t fromLevel = 0, auxReq = 0;
};

enum class TransactionStatus : uint8_t { Unknown = 0, Queued = 1, Pending = 2, Included = 3, Error = 4 };

struct TransactionStatusMsg {
  TransactionStatus status = TransactionStatus::Unknown;
  Bytes data;
};

// Block validation outcomes; only the first is used.
enum class ValidationResult : uint8_t { OK = 0, Error = 1 };

// A key-value trie database; this system never creates one.
class TrieDatabase {
public:
  virtual ~TrieDatabase() = default;
};
using TrieDatabaseRef = std::shared_ptr<TrieDatabase>;

// Writes DEBUG "Method not implemented".
void notImplemented();

class AbstractChainDB {
public:
  virtual ~AbstractChainDB() = default;
  virtual ciphra::MDigest genesisHash();
  virtual bool getBlockHeader(const HashOrNum& b, BlockHeader& output);
  virtual BlockHeader getBestBlockHeader();
  virtual bool getSuccessorHeader(const BlockHeader& h, BlockHeader& output, uint64_t skip = 0);
  virtual bool getAncestorHeader(const BlockHeader& h, BlockHeader& output, uint64_t skip = 0);
  virtual std::shared_ptr<BlockBody> getBlockBody(const ciphra::MDigest& blockHash);
  virtual std::shared_ptr<Receipt> getReceipt(const ciphra::MDigest& hash);
  virtual TrieDatabaseRef getTrieDB();
  virtual Bytes getCodeByHash(const ciphra::MDigest& hash);
  virtual Bytes getSetting(const std::string& key);
  virtual void setSetting(const std::string& key, const Bytes& val);
  virtual Bytes getHeaderProof(const ProofRequest& req);
  virtual Bytes getProof(const ProofRequest& req);
  virtual Bytes getHelperTrieProof(const HelperTrieProofRequest& req);
  virtual TransactionStatusMsg getTransactionStatus(const ciphra::MDigest& txHash);
  virtual void addTransactions(const std::vector<Transaction>& transactions);
  virtual ValidationResult persistBlocks(const std::vector<BlockHeader>& headers, const std::vector<BlockBody>& bodies);
};

}  // namespace eth
