// View service set: Browse, BrowseNext and TranslateBrowsePathsToNodeIds.
#include "opcua/server_internal.h"

#include <cstring>
#include <unordered_set>

namespace ua {

namespace {
constexpr uint8_t kForward = 0, kInverse = 1, kBothDirections = 2;
}  // namespace

// Writes one browse result and, if references remain, stores a point to resume from. A point keeps
// the query and a position, not the references: each page filters the node's references afresh, so
// the position holds only while their order stays the same.
void ServerCore::EncodeBrowseResult(Encoder& e, Session& s, const BrowsePoint& c, uint32_t firstOfRequest) {
  std::vector<Reference> refs;
  for (const Reference& r : space_.References(c.node)) {
    if (c.direction == kForward && !r.forward) continue;
    if (c.direction == kInverse && r.forward) continue;
    if (c.refType && !AddressSpace::IsReferenceOf(r.type, c.refType, c.subtypes)) continue;
    if (c.classMask && !(c.classMask & static_cast<uint32_t>(space_.ClassOf(r.target)))) continue;
    refs.push_back(r);
  }
  // Clamping keeps the subtraction below from wrapping when fewer references match than the stored
  // position.
  const size_t from = std::min<size_t>(c.next, refs.size());
  size_t count = refs.size() - from;
  // A maxRefs of 0 means no limit. With 250 matches and a maxRefs of 100 the pages start at 0, 100
  // and 200; the last has 50 left, which is not more than 100, so it gets no point.
  bool more = c.maxRefs && count > c.maxRefs;
  if (more) count = c.maxRefs;
  std::string point;
  uint32_t result = status::Good;
  if (more) {
    // At the limit the oldest point gives way, unless this request made it: a request never
    // takes back what it just handed out.
    auto& held = s.continuations;
    if (held.size() >= config_.limits.maxBrowseContinuationPoints && !held.empty() && held.begin()->first < firstOfRequest)
      held.erase(held.begin());
    // Still full means nothing could give way. With a limit of 2, point 5 held and firstOfRequest
    // 6, the first node stores 6, the second drops 5 and stores 7, and the third ends here,
    // without references, since the client could not fetch the rest.
    if (held.size() >= config_.limits.maxBrowseContinuationPoints) {
      result = status::BadNoContinuationPoints;
      count = 0;
    } else {
      uint32_t number = nextContinuation_++;
      // The client gets the number's four bytes in host order and returns them unread; BrowseNext
      // copies them back the same way. An empty point tells it that nothing is left.
      point.assign(reinterpret_cast<const char*>(&number), 4);
      BrowsePoint rest = c;
      rest.next = static_cast<uint32_t>(from + count);
      held[number] = rest;
    }
  }
  e.U32(result);
  e.Bytes(point);
  e.I32(static_cast<int32_t>(count));
  const uint32_t resultMask = c.resultMask;
  for (size_t k = from; k < from + count; ++k) {
    const Reference& r = refs[k];
    NodeRef t = r.target;
    // The layout is fixed, so a field the mask leaves out is still written, as a null or empty
    // value. The direction is written whatever the mask says.
    e.Node(resultMask & 1 ? NodeId::Num(0, r.type) : NodeId{});
    e.Bool(r.forward);
    e.Node(space_.IdOf(t));
    BrowseNameView name = resultMask & (8 | 16) ? space_.BrowseNameOf(t) : BrowseNameView{};
    if (resultMask & 8) e.QName(name.ns, name.name);
    else e.QName(0, {});
    // The display name sent is the text of the browse name.
    e.Text(resultMask & 16 ? name.name : std::string_view());
    e.U32(resultMask & 4 ? static_cast<uint32_t>(space_.ClassOf(t)) : 0);
    uint32_t typeDefinition = resultMask & 32 ? space_.TypeDefinitionOf(t) : 0;
    e.Node(typeDefinition ? NodeId::Num(0, typeDefinition) : NodeId{});
  }
}

void ServerCore::Browse(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session* s, DateTime now) {
  // This server has no View nodes: a browse covers the whole address space, and names no view.
  bool namesView = !d.Node().IsNull();
  // The view's timestamp and version are read only to move the decoder on to maxRefs.
  d.I64();
  d.U32();
  uint32_t maxRefs = d.U32();
  size_t n = d.ArrayLength(8);
  if (namesView) {
    Fault(ch, rid, h.handle, status::BadViewIdUnknown, now);
    return;
  }
  if (!CheckOperationCount(ch, rid, h.handle, n, now)) return;
  // Taken before any point is made, so points numbered from here on belong to this request and are
  // not evicted by it.
  const uint32_t firstOfRequest = nextContinuation_;
  Respond(ch, rid, h.handle, id::BrowseResponse, now, [&](Encoder& e) {
    e.I32(static_cast<int32_t>(n));
    for (size_t k = 0; k < n; ++k) {
      // All six fields are read before any check, so a rejected item leaves the decoder at the
      // start of the next.
      NodeId nid = d.Node();
      uint32_t direction = d.U32();
      NodeId refType = d.Node();
      bool subtypes = d.Bool();
      uint32_t classMask = d.U32();
      uint32_t resultMask = d.U32();
      NodeRef node = space_.Find(nid);
      NodeRef refNode = refType.IsNull() ? NodeRef() : space_.Find(refType);
      // The first failing test decides the status, and only this item fails. A null reference type
      // is valid and means no filter.
      uint32_t result = !node ? status::BadNodeIdUnknown
                        : direction > kBothDirections ? status::BadBrowseDirectionInvalid
                        : (!refType.IsNull() && (!refNode || space_.ClassOf(refNode) != NodeClass::ReferenceType))
                            ? status::BadReferenceTypeIdInvalid
                            : status::Good;
      if (result != status::Good) {
        e.U32(result);
        e.Bytes("");
        e.EmptyArray();
        continue;
      }
      BrowsePoint c;
      c.node = node;
      c.refType = refNode ? refType.num : 0;
      c.subtypes = subtypes;
      c.classMask = classMask;
      c.resultMask = resultMask;
      c.maxRefs = maxRefs;
      c.direction = static_cast<uint8_t>(direction);
      EncodeBrowseResult(e, *s, c, firstOfRequest);
    }
    // The empty array of diagnostics that ends the response.
    e.EmptyArray();
  });
}

void ServerCore::BrowseNext(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session* s, DateTime now) {
  bool release = d.Bool();
  size_t n = d.ArrayLength(4);
  if (n == 0) {
    Fault(ch, rid, h.handle, status::BadNothingToDo, now);
    return;
  }
  if (!CheckOperationCount(ch, rid, h.handle, n, now)) return;
  const uint32_t firstOfRequest = nextContinuation_;
  Respond(ch, rid, h.handle, id::BrowseNextResponse, now, [&](Encoder& e) {
    e.I32(static_cast<int32_t>(n));
    for (size_t k = 0; k < n; ++k) {
      std::string point = d.Bytes();
      uint32_t number = 0;
      if (point.size() == 4) std::memcpy(&number, point.data(), 4);
      // A point of any other length is treated as unknown.
      auto it = point.size() == 4 ? s->continuations.find(number) : s->continuations.end();
      if (it == s->continuations.end()) {
        e.U32(status::BadContinuationPointInvalid);
        e.Bytes("");
        e.EmptyArray();
        continue;
      }
      // Copied first because erasing invalidates the iterator. A point works once: repeated in the
      // same request, it is invalid the second time. Erasing also frees the slot the next page's
      // point may need.
      BrowsePoint c = it->second;
      s->continuations.erase(it);
      if (release) {
        e.U32(status::Good);
        e.Bytes("");
        e.EmptyArray();
        continue;
      }
      EncodeBrowseResult(e, *s, c, firstOfRequest);
    }
    e.EmptyArray();
  });
}

// Walks each path breadth first: current holds the nodes reached so far, and each element replaces
// it with the matching targets.
void ServerCore::TranslateBrowsePaths(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session*,
                                      DateTime now) {
  size_t n = d.ArrayLength(6);
  if (!CheckOperationCount(ch, rid, h.handle, n, now)) return;
  Respond(ch, rid, h.handle, id::TranslateBrowsePathsResponse, now, [&](Encoder& e) {
    e.I32(static_cast<int32_t>(n));
    for (size_t k = 0; k < n; ++k) {
      NodeId start = d.Node();
      size_t elements = d.ArrayLength(8);
      std::vector<NodeRef> current;
      if (NodeRef s = space_.Find(start)) current.push_back(s);
      uint32_t result = current.empty() ? status::BadNodeIdUnknown : elements == 0 ? status::BadNothingToDo : status::Good;
      for (size_t j = 0; j < elements; ++j) {
        NodeId refType = d.Node();
        bool inverse = d.Bool();
        bool subtypes = d.Bool();
        QualifiedName target = d.QName();
        // After a failure the remaining elements are still decoded, since the next path starts
        // behind them.
        if (result != status::Good) continue;
        if (target.name.empty()) {
          result = status::BadBrowseNameInvalid;
          continue;
        }
        // Each node counts once: with two siblings of one name, a path that steps back and forth
        // would otherwise double its matches at every step.
        std::vector<NodeRef> next;
        // Take P with two children named A and the path A, back to P, A: the sets hold 2, 1 and 2
        // nodes, where repeats would give 2, 2 and 4.
        std::unordered_set<NodeRef, NodeRefHash> seen;
        for (NodeRef c : current)
          for (const Reference& r : space_.References(c))
            if (r.forward != inverse && space_.BrowseNameOf(r.target) == target &&
                (refType.IsNull() || AddressSpace::IsReferenceOf(r.type, refType.num, subtypes)) &&
                seen.insert(r.target).second)
              next.push_back(r.target);
        current = std::move(next);
        if (current.empty()) result = status::BadNoMatch;
      }
      e.U32(result);
      if (result != status::Good) {
        e.EmptyArray();
        continue;
      }
      e.I32(static_cast<int32_t>(current.size()));
      for (NodeRef t : current) {
        e.Node(space_.IdOf(t));
        // The highest UInt32 says that the path was followed to its end, with no element
        // remaining.
        e.U32(0xFFFFFFFFu);
      }
    }
    e.EmptyArray();
  });
}

// Registering changes nothing: the node ids this server hands out are already the fastest to
// look up, so the registered ids are the ones given.
void ServerCore::RegisterNodes(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session*,
                               DateTime now) {
  size_t n = d.ArrayLength(2);
  if (!CheckOperationCount(ch, rid, h.handle, n, now)) return;
  // The ids are decoded only to find where they end; the answer repeats their bytes exactly as the
  // client encoded them. The view points into the request, which must outlive the response.
  const char* first = d.Pos();
  for (size_t k = 0; k < n; ++k) d.Node();
  std::string_view ids(first, static_cast<size_t>(d.Pos() - first));
  Respond(ch, rid, h.handle, id::RegisterNodesResponse, now, [&](Encoder& e) {
    e.I32(static_cast<int32_t>(n));
    e.Buffer() += ids;
  });
}

void ServerCore::UnregisterNodes(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session*,
                                 DateTime now) {
  size_t n = d.ArrayLength(2);
  if (!CheckOperationCount(ch, rid, h.handle, n, now)) return;
  for (size_t k = 0; k < n; ++k) d.Node();
  // The response is a header alone, so there is no body to write.
  Respond(ch, rid, h.handle, id::UnregisterNodesResponse, now, nullptr);
}

}  // namespace ua
