/*
 * Each DF owns its children through unique pointers and its PINs in a map keyed by reference.
 * Every builder ends in adopt, which allows children only under DFs and keeps file identifiers
 * unique within one DF. Lookups are linear scans over the children. findPin uses bit 7 of a
 * reference to decide between the MF and a walk upward from the current DF.
 */
#include "simcard/core/filesystem.h"

#include <stdexcept>

namespace simcard {

File& File::adopt(std::unique_ptr<File> f) {
  if (!isDf()) throw std::logic_error("only a DF has children");
  // Because of this check, the first match child() finds is the only one.
  if (child(f->fid())) throw std::logic_error("duplicate file identifier under one DF");
  children_.push_back(std::move(f));
  return *children_.back();
}

File& File::addDf(uint16_t fid, Bytes dfName) {
  auto f = std::make_unique<File>(FileKind::Df, fid, this);
  f->name = std::move(dfName);
  return adopt(std::move(f));
}

File& File::addTransparent(uint16_t fid, Bytes content, AccessRules rules) {
  auto f = std::make_unique<File>(FileKind::Transparent, fid, this);
  f->body = std::move(content);
  f->access = rules;
  return adopt(std::move(f));
}

File& File::addRecords(uint16_t fid, FileKind kind, std::vector<Bytes> recs, AccessRules rules) {
  if (kind != FileKind::LinearFixed && kind != FileKind::LinearVariable)
    throw std::logic_error("record EF needs a record structure");
  auto f = std::make_unique<File>(kind, fid, this);
  // The record length becomes that of the longest record; an empty list leaves it at 0.
  for (const Bytes& r : recs) f->recordLength = std::max(f->recordLength, r.size());
  if (kind == FileKind::LinearFixed)
    for (const Bytes& r : recs)
      if (r.size() != f->recordLength) throw std::logic_error("fixed records of unequal length");
  f->records = std::move(recs);
  f->access = rules;
  return adopt(std::move(f));
}

Pin& File::addPin(uint8_t ref, Bytes value, uint8_t tries) {
  if (!isDf()) throw std::logic_error("PINs belong to DFs");
  // Adding an existing reference again replaces the value and the counters but keeps the other
  // settings, such as form and PUK.
  Pin& p = pins_[ref];
  p.ref = ref;
  p.value = std::move(value);
  p.maxTries = p.triesLeft = tries;
  return p;
}

File* File::child(uint16_t fid) const {
  for (const auto& c : children_)
    if (c->fid() == fid) return c.get();
  return nullptr;
}

File* File::childBySfi(uint8_t s) const {
  for (const auto& c : children_)
    if (!c->isDf() && c->sfi == s) return c.get();
  return nullptr;
}

File* File::findDfByName(const Bytes& dfName) {
  if (!isDf()) return nullptr;
  // The search is pre-order: this DF is checked before its children. An unnamed DF never matches,
  // even for an empty name.
  if (!name.empty() && name == dfName) return this;
  for (const auto& c : children_)
    if (File* hit = c->findDfByName(dfName)) return hit;
  return nullptr;
}

Pin* File::pin(uint8_t ref) {
  auto it = pins_.find(ref);
  return it == pins_.end() ? nullptr : &it->second;
}

bool File::remove(const File* c) {
  for (auto it = children_.begin(); it != children_.end(); ++it)
    if (it->get() == c) {
      // Erasing the owning pointer destroys the child and its whole subtree.
      children_.erase(it);
      return true;
    }
  return false;
}

bool File::isSameOrAncestorOf(const File* other) const {
  for (; other; other = other->parent())
    if (other == this) return true;
  return false;
}

size_t File::contentSize() const {
  size_t n = body.size();
  for (const Bytes& r : records) n += r.size();
  return n;
}

// Example: a DF holding a 10-byte EF and a record EF with records of 3 and 5 bytes totals 18.
size_t File::treeSize() const {
  size_t n = contentSize();
  for (const auto& c : children_) n += c->treeSize();
  return n;
}

Pin* findPin(File& mf, File& currentDf, uint8_t ref, File** owner) {
  // Bit 7 set marks a local PIN, searched from the current DF up to the MF. The first DF holding
  // it is reported as owner, and owner is untouched when none does.
  if (ref & 0x80) {
    for (File* df = &currentDf; df; df = df->parent())
      if (Pin* p = df->pin(ref)) {
        if (owner) *owner = df;
        return p;
      }
    return nullptr;
  }
  // A global reference reports the MF as owner even when the PIN is absent.
  if (owner) *owner = &mf;
  return mf.pin(ref);
}

}  // namespace simcard
