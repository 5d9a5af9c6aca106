// The policy cache.
#include "fx_policy_cache.h"

#include <cstdlib>
#include <cstring>

#include "fx_lock.h"
#include "fx/dm_md5.h"
#include "fx/fx_error.h"

CPolicyCache g_cachePolicy;
bool g_bUseCache = false;

namespace {

uint32_t word(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

bool tagFxCacheKey::operator<(const tagFxCacheKey& o) const {
  uint32_t a = word(bytes), b = word(o.bytes);
  if (a != b) return a > b;
  for (int i = 4; i < 16; i += 4) {
    a = word(bytes + i);
    b = word(o.bytes + i);
    if (a != b) return a < b;
  }
  return false;
}

bool tagFxCacheKey::operator==(const tagFxCacheKey& o) const { return std::memcmp(bytes, o.bytes, 16) == 0; }

void tagFxPolicyCacheItem::FreeCacheItem() {
  pHash.reset();
  pBundle.reset();
}

CPolicyCache::CPolicyCache() : m_capacity(std::atoi("50")) {}

bool CPolicyCache::CalCacheKey(const tagFxUuidStruc* ids, int count, tagFxCacheKey& key) {
  if (!ids || count < 0) return false;
  size_t len = size_t(count) * 16;
  unsigned char stackBuf[1024];
  unsigned char* buf = stackBuf;
  if (len > sizeof stackBuf) {
    buf = static_cast<unsigned char*>(std::malloc(len + 1));
    if (!buf) return false;
  }
  for (int i = 0; i < count; ++i) std::memcpy(buf + size_t(i) * 16, ids[i].bytes, 16);
  DM_MD5_CTX ctx;
  dm_MD5_Init(&ctx);
  dm_MD5_Update(&ctx, buf, len);
  dm_MD5_Final(key.bytes, &ctx);
  if (buf != stackBuf) std::free(buf);
  return true;
}

tagFxPolicyCacheItem* CPolicyCache::GetPolicyCacheItem(const tagFxUuidStruc* ids, int count, tagFxCacheKey& key,
                                                       tagFxPolicyCacheItem* copy) {
  if (!CalCacheKey(ids, count, key)) FX_THROW(0x1312);
  FX_LOCK_SCOPE(lock, FX_LOCK_POLICY_CACHE, FX_LOCK_EXCLUSIVE);
  auto it = m_map.find(key);
  if (it == m_map.end()) return nullptr;
  ++it->second.nRefCount;
  if (copy) *copy = it->second;
  return &it->second;
}

tagFxPolicyCacheItem* CPolicyCache::AddCacheItem(const tagFxCacheKey& key, const tagFxPolicyCacheItem& item,
                                                 tagFxPolicyCacheItem* copyOut) {
  FX_LOCK_SCOPE(lock, FX_LOCK_POLICY_CACHE, FX_LOCK_EXCLUSIVE);
  if (m_map.size() >= size_t(m_capacity > 0 ? m_capacity : 0)) {
    auto victim = m_map.begin();
    while (victim != m_map.end() && victim->second.nRefCount > 0) ++victim;
    if (victim == m_map.end()) return nullptr;
    victim->second.FreeCacheItem();
    m_map.erase(victim);
  }
  if (m_map.count(key)) return nullptr;
  tagFxPolicyCacheItem copy(item);
  copy.uiSerial = ++m_serial;
  m_map.emplace(key, std::move(copy));
  auto it = m_map.find(key);
  if (it == m_map.end()) FX_THROW(0x1313);
  if (copyOut) *copyOut = it->second;
  return &it->second;
}

void CPolicyCache::ReleasePolicyCacheItem(const tagFxCacheKey& key, uint64_t serial) {
  FX_LOCK_SCOPE(lock, FX_LOCK_POLICY_CACHE, FX_LOCK_EXCLUSIVE);
  auto it = m_map.find(key);
  if (it == m_map.end() || (serial && it->second.uiSerial != serial)) return;
  if (it->second.nRefCount > 0) --it->second.nRefCount;
}

void CPolicyCache::ClearPolicyCache() {
  FX_LOCK_SCOPE(lock, FX_LOCK_POLICY_CACHE, FX_LOCK_EXCLUSIVE);
  for (auto& e : m_map) e.second.FreeCacheItem();
  m_map.clear();
}
