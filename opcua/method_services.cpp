// Method service set: Call, with the one method of the Server object, GetMonitoredItems.
#include "opcua/server_internal.h"

namespace ua {

namespace {

// The outcome of one call in the request. `argumentResults` is filled only when the argument has
// the wrong type, `outputs` only on success.
struct CallResult {
  uint32_t status = status::Good;
  std::vector<uint32_t> argumentResults;
  std::vector<Variant> outputs;
};

}  // namespace

void ServerCore::Call(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session* s, DateTime now) {
  size_t n = d.ArrayLength(7);
  if (n > config_.limits.maxNodesPerMethodCall) {
    Fault(ch, rid, h.handle, status::BadTooManyOperations, now);
    return;
  }
  if (!CheckOperationCount(ch, rid, h.handle, n, now)) return;
  std::vector<CallResult> results(n);
  // Results stand in the order of the calls. Both ids and all arguments are decoded before
  // anything is checked, because the next call starts right behind them: leaving early would make
  // it read from the wrong place.
  for (CallResult& r : results) {
    NodeId objectId = d.Node();
    NodeId methodId = d.Node();
    size_t argc = d.ArrayLength(1);
    std::vector<Variant> args;
    for (size_t k = 0; k < argc; ++k) args.push_back(d.Var());
    NodeRef object = space_.Find(objectId);
    NodeRef method = space_.Find(methodId);
    if (!object) {
      // The first check that fails decides the status: the object, then the method, then the
      // number of arguments, then the type.
      r.status = status::BadNodeIdUnknown;
    } else if (space_.ClassOf(object) != NodeClass::Object && space_.ClassOf(object) != NodeClass::ObjectType) {
      r.status = status::BadNodeIdInvalid;
    } else if (!method || space_.ClassOf(method) != NodeClass::Method || !(methodId == NodeId::Num(0, id::GetMonitoredItems)) ||
               !(objectId == NodeId::Num(0, id::Server))) {
      r.status = status::BadMethodInvalid;
    } else if (args.empty()) {
      r.status = status::BadArgumentsMissing;
    } else if (args.size() > 1) {
      r.status = status::BadTooManyArguments;
    } else if (args[0].type != kUInt32 || !args[0].IsScalar()) {
      r.status = status::BadInvalidArgument;
      r.argumentResults = {status::BadTypeMismatch};
    } else {
      // GetMonitoredItems: the server and client handles of a subscription of this session.
      uint32_t subId = static_cast<uint32_t>(args[0].i);
      // Only subscriptions of the calling session are searched, so a client cannot read the
      // handles of another's.
      Subscription* sub = FindSubscription(*s, subId);
      if (!sub) {
        // An id that exists, but without a session or in another one, is answered with
        // BadUserAccessDenied; an id nobody holds is invalid.
        bool elsewhere = orphans_.count(subId) > 0;
        for (auto& [token, other] : sessions_) elsewhere = elsewhere || other->subscriptions.count(subId) > 0;
        r.status = elsewhere ? status::BadUserAccessDenied : status::BadSubscriptionIdInvalid;
        // Goes on with the next call; this one is fully decoded already.
        continue;
      }
      // Parallel arrays: the same index in both belongs to the same item.
      std::vector<uint32_t> serverHandles, clientHandles;
      for (auto& item : sub->items) {
        serverHandles.push_back(item.id);
        clientHandles.push_back(item.clientHandle);
      }
      r.outputs = {Variant::U32Array(std::move(serverHandles)), Variant::U32Array(std::move(clientHandles))};
    }
  }
  // Encoded only once every call has run, so one refused call leaves the results of the others in
  // the response.
  Respond(ch, rid, h.handle, id::CallResponse, now, [&](Encoder& e) {
    e.I32(static_cast<int32_t>(results.size()));
    for (const CallResult& r : results) {
      e.U32(r.status);
      if (r.argumentResults.empty()) e.EmptyArray();
      else e.U32Array(r.argumentResults);
      e.EmptyArray();
      e.I32(static_cast<int32_t>(r.outputs.size()));
      for (const Variant& v : r.outputs) e.Var(v);
    }
    e.EmptyArray();
  });
}

}  // namespace ua
