// The policy cache: extracted policies kept by the digest of their filters'
// UUIDs, shared by the messages using them.
#ifndef FX_POLICY_CACHE_H
#define FX_POLICY_CACHE_H

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "fx_extractor.h"

struct tagFxCacheKey {
  unsigned char bytes[16];
  // The four words read big-endian: the first descending, the rest ascending.
  bool operator<(const tagFxCacheKey& o) const;
  bool operator==(const tagFxCacheKey& o) const;
};

struct tagFxPolicyCacheItem {
  // The bundle and its hash; both alias one table object, which lives on
  // while any message still uses it after the cache let go.
  std::shared_ptr<InfoIdMapPair> pBundle;
  std::shared_ptr<CKeywordHash> pHash;
  char bNeedAttachContent = 0;
  char bUseProvided = 0;
  char bUseContentScan = 0;
  char bUseImport = 0;
  uint32_t uiScanKB = 0;
  char bAttachNeeded = 0;
  char bSkipAttachContent = 0;
  std::vector<int> vecSpamIndex;
  int nRefCount = 0;
  // Told apart from a later entry under the same key (after a clear).
  uint64_t uiSerial = 0;

  void FreeCacheItem();
};

class CPolicyCache {
 public:
  CPolicyCache();
  ~CPolicyCache() = default;
  CPolicyCache(const CPolicyCache&) = delete;
  CPolicyCache& operator=(const CPolicyCache&) = delete;

  // The cached item with one more reference, or null; the key in any case.
  // The item stays valid while the caller holds the engine lock shared; its
  // fields change under the cache's lock, so a copy is made there (copy).
  tagFxPolicyCacheItem* GetPolicyCacheItem(const tagFxUuidStruc* ids, int count, tagFxCacheKey& key,
                                           tagFxPolicyCacheItem* copy = nullptr);
  tagFxPolicyCacheItem* AddCacheItem(const tagFxCacheKey& key, const tagFxPolicyCacheItem& item,
                                     tagFxPolicyCacheItem* copy = nullptr);
  // serial 0: whatever entry the key has; else only that entry.
  void ReleasePolicyCacheItem(const tagFxCacheKey& key, uint64_t serial = 0);
  void ClearPolicyCache();
  static bool CalCacheKey(const tagFxUuidStruc* ids, int count, tagFxCacheKey& key);

  void SetCapacity(int capacity) { m_capacity = capacity; }
  int GetCapacity() const { return m_capacity; }
  size_t size() const { return m_map.size(); }

 private:
  int m_capacity;
  uint64_t m_serial = 0;
  std::map<tagFxCacheKey, tagFxPolicyCacheItem> m_map;
};

extern CPolicyCache g_cachePolicy;
extern bool g_bUseCache;

#endif
