// A real OPC UA client against our server, for the tests. Usage:
//   node ua_scenarios.js <scenario> <endpoint> [json options]
// Every finding is printed as one line "UA key=value"; the test program judges them.
// Scenarios: main (anonymous session: browse, read, write, subscribe, renew), password
// (right and wrong credentials, anonymous refused), retype (a wrong password, then the right one
// on the same connection; changeUser on the activated session, wrong ones and then the right
// one, a read after each), victim (opens a session and a
// subscription, prints "UA ready=1" and waits to be killed), probe (what a SCADA tool reads of
// the Server object and the Types folder; RegisterNodes, GetMonitoredItems), transfer (a
// subscription that outlives a dropped connection: prints "UA ready=1" once values arrive, then
// waits for more after the connection came back), attributes (the attributes a client reads of
// the variable types, reference types and variables, and writes that bring time stamps),
// refusals (a write that brings a status, a browse in a view, data change filters the server
// cannot take, on the first meter's Opros_DEV and a Double variable), restart (monitors one
// tag through a restart of the service: prints "UA ready=1" once values arrive, "UA served=1"
// at the first value after the reconnection, then the data types of every value received
// before and after it), statuschange (a subscription taken over by another
// session while its own has no publish request waiting: what its next publish brings),
// triggering (SetTriggering links on the lifebit: a sampling item reports when its trigger
// does), sampling (two items of the lifebit at 500 and 5000 ms in one subscription),
// browseLarge (one Browse of 500 nodes, a few references each, then BrowseNext until every node
// is walked), indexRange (parts of arrays and strings read, and ranges written), relink (one tag
// monitored through a link that drops, with the client's own reconnection: prints "UA ready=1"
// once the first value arrived, then the first value that is not Good, when it came, and whether
// the same session carried on).
"use strict";
const {
  OPCUAClient, MessageSecurityMode, SecurityPolicy, AttributeIds, DataType, TimestampsToReturn,
  ClientSubscription, ClientMonitoredItem, UserTokenType, BrowseDirection, StatusCodes, BrowseRequest,
  CreateMonitoredItemsRequest, MonitoredItemCreateRequest, DataChangeFilter, MonitoringMode,
  SetTriggeringRequest, BrowseNextRequest, ReadRequest, WriteRequest,
} = require("node-opcua-client");

const [scenario, endpoint, optionsText] = process.argv.slice(2);
const options = optionsText ? JSON.parse(optionsText) : {};

function out(key, value) {
  process.stdout.write(`UA ${key}=${value}\n`);
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function makeClient(extra = {}) {
  const client = OPCUAClient.create({
    applicationName: "orvanta-test-client",
    securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None,
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
    requestedSessionTimeout: 20000,
    ...extra,
  });
  client.on("connection_lost", () => out("connection_lost", 1));
  return client;
}

async function browseNames(session, nodeId) {
  const result = await session.browse({
    nodeId, browseDirection: BrowseDirection.Forward, referenceTypeId: "HierarchicalReferences",
    includeSubtypes: true, resultMask: 63,
  });
  let refs = result.references || [];
  let cp = result.continuationPoint;
  while (cp && cp.length) {
    const next = await session.browseNext(cp, false);
    refs = refs.concat(next.references || []);
    cp = next.continuationPoint;
  }
  return refs;
}

async function main() {
  let renewals = 0;
  const client = makeClient({ defaultSecureTokenLifetime: options.tokenLifetime || 1500 });
  client.on("security_token_renewed", () => { renewals += 1; });
  await client.connect(endpoint);
  const session = await client.createSession();
  out("session", "ok");

  // Browse: folders under Objects, variables of each meter folder.
  const folders = await browseNames(session, "i=85");
  out("browse.objects", folders.map((r) => r.browseName.name).join("|"));
  for (const f of folders.filter((r) => r.nodeId.namespace === 1)) {
    const vars = await browseNames(session, f.nodeId);
    out(`browse.${f.browseName.name}`, vars.map((r) => `${r.browseName.name}@${r.nodeId.toString()}`).join("|"));
  }

  // Reads of the given tags.
  for (const tag of options.read || []) {
    const dv = await session.read({ nodeId: `ns=1;i=${tag}`, attributeId: AttributeIds.Value }, 0);
    out(`read.${tag}.value`, dv.value && dv.value.value !== null ? String(dv.value.value instanceof Date ? dv.value.value.getTime() : dv.value.value) : "null");
    out(`read.${tag}.status`, dv.statusCode.value);
    out(`read.${tag}.source`, dv.sourceTimestamp ? dv.sourceTimestamp.getTime() : 0);
    out(`read.${tag}.server`, dv.serverTimestamp ? dv.serverTimestamp.getTime() : 0);
  }
  const state = await session.read({ nodeId: "i=2259", attributeId: AttributeIds.Value });
  out("server.state", state.value.value);
  const ns = await session.read({ nodeId: "i=2255", attributeId: AttributeIds.Value });
  out("server.namespaces", ns.value.value.join("|"));

  // Writes: [tag, type, value] in order.
  for (const [tag, type, value] of options.write || []) {
    const status = await session.write({
      nodeId: `ns=1;i=${tag}`, attributeId: AttributeIds.Value,
      value: { value: { dataType: DataType[type], value } },
    });
    out(`write.${tag}.${type}.${value}`, status.name);
  }

  // A subscription: the changes pushed after it was made.
  if (options.subscribe) {
    const sub = ClientSubscription.create(session, {
      requestedPublishingInterval: 100, requestedMaxKeepAliveCount: 10, requestedLifetimeCount: 100,
      publishingEnabled: true,
    });
    const values = [];
    const item = ClientMonitoredItem.create(sub, { nodeId: `ns=1;i=${options.subscribe}`, attributeId: AttributeIds.Value },
      { samplingInterval: 50, queueSize: 10, discardOldest: true }, TimestampsToReturn.Both);
    item.on("changed", (dv) => values.push(dv.value.value));
    const deadline = Date.now() + 60000;  // a fail-safe only: a loaded machine may be slow
    while (values.length < 5 && Date.now() < deadline) await sleep(50);
    out("sub.values", values.join(","));
    await sub.terminate();
  }

  // The secure channel renews its token on its own; reads go on under the new one.
  if (options.tokenLifetime) {
    const deadline = Date.now() + 60000;  // a fail-safe only: a loaded machine may be slow
    while (renewals < 2 && Date.now() < deadline) await sleep(100);
    out("renew.count", renewals);
    const dv = await session.read({ nodeId: "i=2258", attributeId: AttributeIds.Value });
    out("renew.read", dv.statusCode.name);
  }

  await session.close();
  await client.disconnect();
  out("done", 1);
}

async function tryUser(userName, password) {
  const client = makeClient();
  try {
    await client.connect(endpoint);
    const identity = userName === undefined ? { type: UserTokenType.Anonymous }
      : { type: UserTokenType.UserName, userName, password };
    const session = await client.createSession(identity);
    const dv = await session.read({ nodeId: "i=2259", attributeId: AttributeIds.Value });
    await session.close();
    return `ok:${dv.statusCode.name}`;
  } catch (e) {
    return `refused:${String(e.message).split("\n")[0].replace(/[=\s]+/g, "_").slice(0, 80)}`;
  } finally {
    await client.disconnect();
  }
}

async function password() {
  out("user.right", await tryUser(options.user, options.password));
  out("user.wrong", await tryUser(options.user, options.password + "x"));
  out("user.anonymous", await tryUser(undefined, undefined));
  out("done", 1);
}

// A mistyped password retyped: a new session on the same connection after a wrong one, then
// changeUser on the activated session, refused ones in between (the session goes on under its
// user: a read after each), the right password taken on the next try.
async function retype() {
  const right = { type: UserTokenType.UserName, userName: options.user, password: options.password };
  const wrong = { ...right, password: options.password + "x" };
  const stranger = { ...right, userName: options.user + "x" };
  const client = makeClient();
  await client.connect(endpoint);
  const statusOf = (r) => (r instanceof Error ? badName(r) : r && r.name ? r.name : String(r));
  let session;
  out("create.wrong", statusOf(await client.createSession(wrong).then(() => ({ name: "Good" }), (e) => e)));
  out("create.right", statusOf(await client.createSession(right).then((s) => { session = s; return { name: "Good" }; }, (e) => e)));
  const changes = [["wrong", wrong], ["wrong.again", wrong], ["stranger", stranger],
    ["anonymous", { type: UserTokenType.Anonymous }], ["right", right], ["right.again", right]];
  for (const [what, identity] of changes) {
    out(`change.${what}`, statusOf(await session.changeUser(identity).catch((e) => e)));
    const dv = await session.read({ nodeId: "i=2259", attributeId: AttributeIds.Value }).catch((e) => e);
    out(`read.${what}`, dv instanceof Error ? badName(dv) : dv.statusCode.name);
  }
  await session.close();
  await client.disconnect();
  out("done", 1);
}

async function victim() {
  const client = makeClient();
  await client.connect(endpoint);
  const session = await client.createSession();
  const sub = ClientSubscription.create(session, { requestedPublishingInterval: 100, publishingEnabled: true });
  ClientMonitoredItem.create(sub, { nodeId: "i=2258", attributeId: AttributeIds.Value }, { samplingInterval: 100 });
  await sleep(300);
  out("ready", 1);
  await sleep(60000);
}

async function readValue(session, nodeId) {
  const dv = await session.read({ nodeId, attributeId: AttributeIds.Value });
  if (dv.statusCode.name !== "Good") return dv.statusCode.name;
  const v = dv.value.value;
  return Array.isArray(v) || ArrayBuffer.isView(v) ? Array.from(v).join("|") : String(v);
}

async function probe() {
  const client = makeClient();
  await client.connect(endpoint);
  const session = await client.createSession();
  const reads = {
    profiles: "i=2269", locales: "i=2271", minSampleRate: "i=2272", maxBrowseCP: "i=2735", serviceLevel: "i=2267",
    auditing: "i=2994", maxNodesPerRead: "i=11705", maxNodesPerWrite: "i=11707", maxMonitoredItemsPerCall: "i=11714",
    maxNodesPerBrowse: "i=11710", maxNodesPerMethodCall: "i=11709", enabledFlag: "i=2294", redundancy: "i=3709",
    productName: "i=2261", serverArray: "i=2254",
  };
  for (const [key, nodeId] of Object.entries(reads)) out(`read.${key}`, await readValue(session, nodeId));
  const summary = await session.read({ nodeId: "i=2275", attributeId: AttributeIds.Value });
  out("read.summary", summary.statusCode.name + ":" + (summary.value.value ? summary.value.value.currentSessionCount : "none"));
  for (const nodeId of ["i=2295", "i=2296", "i=2274", "i=2268", "i=11704"]) {
    const dv = await session.read({ nodeId, attributeId: AttributeIds.BrowseName });
    out(`name.${nodeId.slice(2)}`, dv.statusCode.name === "Good" ? dv.value.value.name : dv.statusCode.name);
  }

  // The Types folder down to BaseDataType's subtypes and further down one branch.
  const names = async (nodeId, ref = "HierarchicalReferences") => {
    const r = await session.browse({ nodeId, browseDirection: BrowseDirection.Forward, referenceTypeId: ref,
      includeSubtypes: true, resultMask: 63 });
    return (r.references || []).map((x) => x.browseName.name).sort().join("|");
  };
  out("types", await names("i=86"));
  out("types.data", await names("i=90"));
  out("types.base", await names("i=24", "HasSubtype"));
  out("types.number", await names("i=26", "HasSubtype"));
  out("types.integer", await names("i=27", "HasSubtype"));
  out("types.objects", await names("i=58", "HasSubtype"));
  out("types.variables", await names("i=63", "HasSubtype"));
  out("types.references", await names("i=33", "HasSubtype"));
  const serverType = await session.read({ nodeId: "i=2253", attributeId: AttributeIds.BrowseName });
  out("server.name", serverType.value.value.name);

  // RegisterNodes gives ids that read as the originals; UnregisterNodes takes them back.
  const registered = await session.registerNodes(options.register || []);
  out("register.ids", registered.map((n) => n.toString()).join("|"));
  const values = [];
  for (const n of registered) values.push(await readValue(session, n));
  out("register.read", values.join("|"));
  await session.unregisterNodes(registered);
  out("unregister", "ok");

  // GetMonitoredItems on a subscription with two items.
  const sub = ClientSubscription.create(session, { requestedPublishingInterval: 100, publishingEnabled: true });
  await new Promise((resolve) => sub.on("started", resolve));
  for (const tag of options.monitor || []) {
    const item = ClientMonitoredItem.create(sub, { nodeId: `ns=1;i=${tag}`, attributeId: AttributeIds.Value },
      { samplingInterval: 100, queueSize: 1 });
    await new Promise((resolve) => item.on("initialized", resolve));
  }
  const handles = await session.getMonitoredItems(sub.subscriptionId);
  out("monitored.server", Array.from(handles.serverHandles).join("|"));
  out("monitored.client", Array.from(handles.clientHandles).length);
  try {
    await session.getMonitoredItems(sub.subscriptionId + 1000);
    out("monitored.unknown", "accepted");
  } catch (e) {
    out("monitored.unknown", String(e.message).includes("BadSubscriptionIdInvalid") ? "BadSubscriptionIdInvalid" : e.message.split("\n")[0]);
  }
  await sub.terminate();
  await session.close();
  await client.disconnect();
  out("done", 1);
}

async function transfer() {
  const client = makeClient({
    requestedSessionTimeout: options.sessionTimeout || 1000,
    connectionStrategy: { maxRetry: 1000, initialDelay: 100, maxDelay: 300 },
  });
  client.on("after_reconnection", () => out("reconnected", 1));
  await client.connect(endpoint);
  const session = await client.createSession();
  const sub = ClientSubscription.create(session, {
    requestedPublishingInterval: 100, requestedMaxKeepAliveCount: 10, requestedLifetimeCount: 600, publishingEnabled: true,
  });
  const values = [];
  const item = ClientMonitoredItem.create(sub, { nodeId: `ns=1;i=${options.tag}`, attributeId: AttributeIds.Value },
    { samplingInterval: 50, queueSize: 1 }, TimestampsToReturn.Both);
  item.on("changed", (dv) => values.push(dv.value.value));
  const waitFor = async (n, ms) => {
    const deadline = Date.now() + ms;
    while (values.length < n && Date.now() < deadline) await sleep(50);
  };
  await waitFor(3, 10000);
  const before = sub.subscriptionId;
  out("sub.before", before);
  out("ready", 1);
  const seen = values.length;
  const last = values[values.length - 1];
  await waitFor(seen + 5, 60000);
  out("sub.after", sub.subscriptionId);
  out("values.after", values.slice(seen).filter((v) => v > last).length);
  await sub.terminate();
  await session.close();
  await client.disconnect();
  out("done", 1);
}

async function attributes() {
  const client = makeClient();
  await client.connect(endpoint);
  const session = await client.createSession();
  const show = (dv, f) => (dv.statusCode.name === "Good" ? f(dv.value.value) : dv.statusCode.name);
  const read = async (nodeId, attributeId, f = String) => show(await session.read({ nodeId, attributeId }), f);
  for (const id of options.variableTypes || []) {
    out(`vt.${id}.dataType`, await read(`i=${id}`, AttributeIds.DataType, (v) => v.toString()));
    out(`vt.${id}.valueRank`, await read(`i=${id}`, AttributeIds.ValueRank));
    out(`vt.${id}.arrayDimensions`, await read(`i=${id}`, AttributeIds.ArrayDimensions,
      (v) => (v ? Array.from(v).join("|") : "null")));
  }
  for (const id of options.referenceTypes || []) {
    out(`ref.${id}.symmetric`, await read(`i=${id}`, AttributeIds.Symmetric));
    out(`ref.${id}.inverseName`, await read(`i=${id}`, AttributeIds.InverseName, (v) => v.text));
  }
  for (const tag of options.variables || []) {
    out(`var.${tag}.accessLevel`, await read(`ns=1;i=${tag}`, AttributeIds.AccessLevel));
    out(`var.${tag}.accessLevelEx`, await read(`ns=1;i=${tag}`, AttributeIds.AccessLevelEx));
    out(`var.${tag}.minSampling`, await read(`ns=1;i=${tag}`, AttributeIds.MinimumSamplingInterval));
  }
  out("minSupportedSampleRate", await read("i=2272", AttributeIds.Value));
  const write = async (extra) => (await session.write({
    nodeId: `ns=1;i=${options.writable}`, attributeId: AttributeIds.Value,
    value: { value: { dataType: DataType.Boolean, value: true }, ...extra },
  })).name;
  out("write.plain", await write({}));
  out("write.source", await write({ sourceTimestamp: new Date() }));
  out("write.server", await write({ serverTimestamp: new Date() }));
  await session.close();
  await client.disconnect();
  out("done", 1);
}

async function refusals() {
  const client = makeClient();
  await client.connect(endpoint);
  const session = await client.createSession(options.user === undefined ? undefined
    : { type: UserTokenType.UserName, userName: options.user, password: options.password });
  const meter = (await browseNames(session, "i=85")).find((r) => r.nodeId.namespace === 1);
  // The Boolean written is Opros_DEV, the one a client may write where writes are allowed.
  const byType = {};
  for (const r of await browseNames(session, meter.nodeId)) {
    const dv = await session.read({ nodeId: r.nodeId, attributeId: AttributeIds.DataType });
    const type = dv.value.value.value;  // Boolean 1, Double 11
    if (!byType[type] || r.browseName.name === "Opros_DEV") byType[type] = r.nodeId;
  }
  const boolean = byType[1], number = byType[11];
  out("variables", `${boolean}|${number}`);

  const written = await session.write({
    nodeId: boolean, attributeId: AttributeIds.Value,
    value: { value: { dataType: DataType.Boolean, value: true }, statusCode: StatusCodes.BadDeviceFailure },
  });
  out("write.status", written.name);

  const browse = new BrowseRequest({
    view: { viewId: "i=85" },
    nodesToBrowse: [{ nodeId: "i=85", browseDirection: BrowseDirection.Forward, includeSubtypes: true, resultMask: 63 }],
  });
  try {
    const r = await session.performMessageTransaction(browse);
    out("browse.view", r.responseHeader.serviceResult.name);
  } catch (e) {
    const m = String(e.message).match(/Bad[A-Za-z]+/);
    out("browse.view", m ? m[0] : e.message.split("\n")[0]);
  }

  // Filters as a client may send them, out of range included: set after construction, which
  // checks the ranges on its own side.
  const sub = ClientSubscription.create(session, { requestedPublishingInterval: 100, publishingEnabled: true });
  await new Promise((resolve) => sub.on("started", resolve));
  const filters = {
    trigger3: [number, 3, 0, 0], deadbandType3: [number, 1, 3, 1], negativeDeadband: [number, 1, 1, -1],
    booleanDeadband: [boolean, 1, 1, 1], numberDeadband: [number, 1, 1, 0.5],
  };
  const items = Object.values(filters).map(([nodeId, trigger, deadbandType, deadbandValue], k) => new MonitoredItemCreateRequest({
    itemToMonitor: { nodeId, attributeId: AttributeIds.Value },
    monitoringMode: MonitoringMode.Reporting,
    requestedParameters: {
      clientHandle: 1000 + k, samplingInterval: 100, queueSize: 1, discardOldest: true,
      filter: Object.assign(new DataChangeFilter({ trigger: 1, deadbandType: 0, deadbandValue: 0 }),
        { trigger, deadbandType, deadbandValue }),
    },
  }));
  const created = await session.performMessageTransaction(new CreateMonitoredItemsRequest({
    subscriptionId: sub.subscriptionId, timestampsToReturn: TimestampsToReturn.Both, itemsToCreate: items,
  }));
  Object.keys(filters).forEach((name, k) => out(`filter.${name}`, created.results[k].statusCode.name));
  await sub.terminate();
  await session.close();
  await client.disconnect();
  out("done", 1);
}

function identityOf() {
  return options.user === undefined ? undefined
    : { type: UserTokenType.UserName, userName: options.user, password: options.password };
}

async function restart() {
  const client = makeClient({ connectionStrategy: { maxRetry: 100000, initialDelay: 100, maxDelay: 500 } });
  let reconnected = false;
  client.on("after_reconnection", () => { reconnected = true; out("reconnected", 1); });
  await client.connect(endpoint);
  const session = await client.createSession(identityOf());
  const sub = ClientSubscription.create(session, {
    requestedPublishingInterval: 100, requestedMaxKeepAliveCount: 10, requestedLifetimeCount: 6000, publishingEnabled: true,
  });
  const before = [], after = [];
  const item = ClientMonitoredItem.create(sub, { nodeId: `ns=1;i=${options.tag}`, attributeId: AttributeIds.Value },
    { samplingInterval: 100, queueSize: 10 }, TimestampsToReturn.Both);
  item.on("changed", (dv) => {
    (reconnected ? after : before).push(DataType[dv.value.dataType]);
    if (after.length === 1 && reconnected) out("served", 1);
  });
  const waitUntil = async (done, ms) => {
    const deadline = Date.now() + ms;  // a fail-safe only: a loaded machine may be slow
    while (!done() && Date.now() < deadline) await sleep(50);
  };
  await waitUntil(() => before.length > 0, 60000);
  out("ready", 1);
  await waitUntil(() => reconnected && after.length > 0, 180000);
  await sleep(options.settleMs || 2000);  // values that may still come, a foreign one among them
  out("types.before", [...new Set(before)].join("|"));
  out("types.after", [...new Set(after)].join("|"));
  out("values.after", after.length);
  out("done", 1);
  process.exit(0);
}

async function statuschange() {
  const { CreateSubscriptionRequest, PublishRequest, TransferSubscriptionsRequest } = require("node-opcua-client");
  const client = makeClient();
  await client.connect(endpoint);
  const first = await client.createSession(identityOf());
  const second = await client.createSession(identityOf());
  // Made by hand, so that no publish request of the first session waits meanwhile.
  const created = await first.performMessageTransaction(new CreateSubscriptionRequest({
    requestedPublishingInterval: 100, requestedLifetimeCount: 600, requestedMaxKeepAliveCount: 10, publishingEnabled: true,
  }));
  const subId = created.subscriptionId;
  const moved = await second.performMessageTransaction(new TransferSubscriptionsRequest({
    subscriptionIds: [subId], sendInitialValues: false,
  }));
  out("transfer", moved.results[0].statusCode.name);
  const published = await first.performMessageTransaction(new PublishRequest({ subscriptionAcknowledgements: [] }));
  const data = (published.notificationMessage.notificationData || [])[0];
  out("publish.subscription", published.subscriptionId === subId ? "same" : published.subscriptionId);
  out("publish.status", data && data.status ? data.status.name : "none");
  await first.close();
  await second.close(true);
  await client.disconnect();
  out("done", 1);
}

// A session as the options ask: with the user and password given, else anonymous.
async function openSession() {
  const client = makeClient();
  await client.connect(endpoint);
  const session = await client.createSession(identityOf());
  return { client, session };
}

// The error a refused request ends with: its status code's name.
function badName(e) {
  const m = String(e && e.message).match(/Bad[A-Za-z]+/);
  return m ? m[0] : String(e && e.message).split("\n")[0];
}

// The lifebit (the second of the minute, pushed by every main tick) changes once a second.
async function lifebitNode(session) {
  const groups = await browseNames(session, "i=85");
  const group = groups.find((r) => r.browseName.name === "lifebit");
  const vars = await browseNames(session, group.nodeId);
  return vars.find((r) => r.browseName.name === "lifebit").nodeId;
}

// Items of a subscription, each counting the values it receives.
async function monitorCounting(sub, nodeId, samplingInterval, queueSize, mode) {
  const item = ClientMonitoredItem.create(sub, { nodeId, attributeId: AttributeIds.Value },
    { samplingInterval, queueSize, discardOldest: true }, TimestampsToReturn.Both, mode);
  item.values = [];
  item.on("changed", (dv) => item.values.push(dv.value.value));
  await new Promise((resolve, reject) => { item.on("initialized", resolve); item.on("err", reject); });
  return item;
}

async function waitUntil(check, ms = 60000) {  // the time is a fail-safe only: a loaded machine may be slow
  const deadline = Date.now() + ms;
  while (!check() && Date.now() < deadline) await sleep(50);
}

async function triggering() {
  const { client, session } = await openSession();
  const lifebit = await lifebitNode(session);
  const sub = ClientSubscription.create(session, { requestedPublishingInterval: 200, requestedMaxKeepAliveCount: 10,
    requestedLifetimeCount: 100, publishingEnabled: true });
  await new Promise((resolve) => sub.on("started", resolve));
  const trigger = await monitorCounting(sub, lifebit, 500, 1, MonitoringMode.Reporting);
  const linked = await monitorCounting(sub, lifebit, 500, 1, MonitoringMode.Sampling);
  const alone = await monitorCounting(sub, lifebit, 500, 1, MonitoringMode.Sampling);
  const setTriggering = async (triggeringItemId, linksToAdd, linksToRemove) => {
    try {
      const r = await session.performMessageTransaction(new SetTriggeringRequest({
        subscriptionId: sub.subscriptionId, triggeringItemId, linksToAdd, linksToRemove }));
      return `${(r.addResults || []).map((x) => x.name).join("|")};${(r.removeResults || []).map((x) => x.name).join("|")}`;
    } catch (e) {
      return badName(e);
    }
  };
  const unknown = linked.monitoredItemId + 1000;
  out("link.add", await setTriggering(trigger.monitoredItemId, [linked.monitoredItemId, unknown], [unknown]));
  out("link.unknownTrigger", await setTriggering(unknown, [linked.monitoredItemId], []));
  out("link.nothing", await setTriggering(trigger.monitoredItemId, [], []));
  const start = trigger.values.length;
  await waitUntil(() => trigger.values.length >= start + 4 && linked.values.length >= 3);
  out("linked.trigger", trigger.values.length - start);
  out("linked.reported", linked.values.length);
  out("linked.alone", alone.values.length);
  out("link.remove", await setTriggering(trigger.monitoredItemId, [], [linked.monitoredItemId]));
  const [beforeTrigger, beforeLinked] = [trigger.values.length, linked.values.length];
  await waitUntil(() => trigger.values.length >= beforeTrigger + 3);
  out("unlinked.trigger", trigger.values.length - beforeTrigger);
  out("unlinked.reported", linked.values.length - beforeLinked);
  out("link.removeAgain", await setTriggering(trigger.monitoredItemId, [], [linked.monitoredItemId]));
  await sub.terminate();
  await session.close();
  await client.disconnect();
  out("done", 1);
}

async function sampling() {
  const { client, session } = await openSession();
  const lifebit = await lifebitNode(session);
  const sub = ClientSubscription.create(session, { requestedPublishingInterval: 1000, requestedMaxKeepAliveCount: 10,
    requestedLifetimeCount: 100, publishingEnabled: true });
  await new Promise((resolve) => sub.on("started", resolve));
  const started = Date.now();
  const fast = await monitorCounting(sub, lifebit, 500, 10, MonitoringMode.Reporting);
  const slow = await monitorCounting(sub, lifebit, 5000, 10, MonitoringMode.Reporting);
  out("fast.revised", fast.result.revisedSamplingInterval);
  out("slow.revised", slow.result.revisedSamplingInterval);
  await waitUntil(() => fast.values.length >= 13);
  out("elapsed", Date.now() - started);
  out("fast.values", fast.values.length);
  out("slow.values", slow.values.length);
  await sub.terminate();
  await session.close();
  await client.disconnect();
  out("done", 1);
}

async function browseLarge() {
  const { client, session } = await openSession();
  const limit = async (nodeId) => (await session.read({ nodeId, attributeId: AttributeIds.Value })).value.value;
  out("maxNodesPerBrowse", await limit("i=11710"));
  out("maxContinuationPoints", await limit("i=2735"));
  const meter = (await browseNames(session, "i=85")).find((r) => r.nodeId.namespace === 1);
  const whole = await browseNames(session, meter.nodeId);
  out("whole", whole.length);
  const count = options.nodes || 500;
  const described = { nodeId: meter.nodeId, browseDirection: BrowseDirection.Forward,
    referenceTypeId: "i=33", includeSubtypes: true, resultMask: 63 };  // HierarchicalReferences
  const first = await session.performMessageTransaction(new BrowseRequest({
    requestedMaxReferencesPerNode: options.perNode || 3, nodesToBrowse: new Array(count).fill(described) }));
  const got = new Array(count).fill(0);
  const statuses = {};
  let points = [];
  first.results.forEach((r, k) => {
    statuses[r.statusCode.name] = (statuses[r.statusCode.name] || 0) + 1;
    got[k] += (r.references || []).length;
    if (r.continuationPoint && r.continuationPoint.length) points.push([k, r.continuationPoint]);
  });
  out("first.statuses", Object.entries(statuses).map(([n, c]) => `${n}:${c}`).join("|"));
  out("first.points", points.length);
  let rounds = 0;
  while (points.length && rounds < 1000) {
    rounds += 1;
    const next = await session.performMessageTransaction(new BrowseNextRequest({
      releaseContinuationPoints: false, continuationPoints: points.map(([, p]) => p) }));
    const later = [];
    next.results.forEach((r, j) => {
      const k = points[j][0];
      if (r.statusCode.name !== "Good") statuses[`next.${r.statusCode.name}`] = 1;
      got[k] += (r.references || []).length;
      if (r.continuationPoint && r.continuationPoint.length) later.push([k, r.continuationPoint]);
    });
    points = later;
  }
  out("next.bad", Object.keys(statuses).filter((n) => n.startsWith("next.")).join("|") || "none");
  out("complete", got.filter((n) => n === whole.length).length);
  await session.close();
  await client.disconnect();
  out("done", 1);
}

async function indexRange() {
  const { client, session } = await openSession();
  const lifebit = await lifebitNode(session);
  const reads = {
    ns0: ["i=2255", "0"], ns1: ["i=2255", "1"], both: ["i=2255", "0:1"], beyondUpper: ["i=2255", "1:9"],
    beyond: ["i=2255", "5"], chars: ["i=2255", "0,0:3"], product: ["i=2261", "0:6"], scalar: [lifebit, "0"],
    reversed: ["i=2255", "1:0"], letters: ["i=2255", "a"], blank: ["i=2255", " 0"],
  };
  const names = Object.keys(reads);
  const r = await session.performMessageTransaction(new ReadRequest({
    timestampsToReturn: TimestampsToReturn.Both,
    nodesToRead: names.map((k) => ({ nodeId: reads[k][0], attributeId: AttributeIds.Value, indexRange: reads[k][1] })),
  }));
  r.results.forEach((dv, k) => {
    const v = dv.value && dv.value.value;
    out(`read.${names[k]}`, dv.statusCode.name !== "Good" ? dv.statusCode.name
      : Array.isArray(v) ? `[${v.join("|")}]` : String(v));
  });
  if (options.write) {
    // Opros_DEV of the first meter, the variable a client may write.
    const meter = (await browseNames(session, "i=85")).find((x) => x.nodeId.namespace === 1);
    const writable = (await browseNames(session, meter.nodeId)).find((x) => x.browseName.name === "Opros_DEV").nodeId;
    const w = await session.performMessageTransaction(new WriteRequest({
      nodesToWrite: [["0", true], ["1:0", true]].map(([indexRange, value]) => ({
        nodeId: writable, attributeId: AttributeIds.Value, indexRange,
        value: { value: { dataType: DataType.Boolean, arrayType: 1, value: [value] } },
      })),
    }));
    out("write", w.results.map((x) => x.name).join("|"));
  }
  await session.close();
  await client.disconnect();
  out("done", 1);
}

async function relink() {
  // The session outlives keep-alive periods of the slowest publishing, as the client demands.
  const client = makeClient({ requestedSessionTimeout: 60000,
    connectionStrategy: { maxRetry: 100000, initialDelay: 200, maxDelay: 500 } });
  let lost = false, back = false;
  client.on("connection_lost", () => { lost = true; });
  client.on("after_reconnection", () => { back = true; out("reconnected", 1); });
  await client.connect(endpoint);
  const session = await client.createSession();
  const sessionId = session.sessionId.toString();
  const sub = ClientSubscription.create(session, { requestedPublishingInterval: options.publishingMs,
    requestedMaxKeepAliveCount: 3, requestedLifetimeCount: 100, publishingEnabled: true });
  const seen = [];
  const item = ClientMonitoredItem.create(sub, { nodeId: `ns=1;i=${options.tag}`, attributeId: AttributeIds.Value },
    { samplingInterval: 0, queueSize: 1 }, TimestampsToReturn.Both);
  item.on("changed", (dv) => seen.push({ status: dv.statusCode.name, lost, back }));
  await waitUntil(() => seen.length > 0);
  out("first", seen.length ? seen[0].status : "none");
  const subscriptionId = sub.subscriptionId;
  out("ready", 1);
  await waitUntil(() => seen.some((x) => x.status !== "Good"), 120000);
  const bad = seen.find((x) => x.status !== "Good");
  out("bad", bad ? bad.status : "none");
  out("bad.when", !bad ? "never" : bad.back ? "after" : bad.lost ? "during" : "before");
  out("lost", lost ? 1 : 0);
  out("session.same", session.sessionId.toString() === sessionId ? 1 : 0);
  out("subscription.same", sub.subscriptionId === subscriptionId ? 1 : 0);
  out("done", 1);
  process.exit(0);
}

const scenarios = {
  main, password, retype, victim, probe, transfer, attributes, refusals, restart, statuschange, triggering, sampling,
  browseLarge, indexRange, relink,
};
scenarios[scenario]().then(() => process.exit(0), (e) => {
  out("error", String(e && e.message).split("\n")[0]);
  process.exit(1);
});
