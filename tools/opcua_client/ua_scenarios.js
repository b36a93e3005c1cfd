// A real OPC UA client against our server, for the tests. Usage:
//   node ua_scenarios.js <scenario> <endpoint> [json options]
// Every finding is printed as one line "UA key=value"; the test program judges them.
// Scenarios: main (anonymous session: browse, read, write, subscribe, renew), password
// (right and wrong credentials, anonymous refused), victim (opens a session and a
// subscription, prints "UA ready=1" and waits to be killed).
"use strict";
const {
  OPCUAClient, MessageSecurityMode, SecurityPolicy, AttributeIds, DataType, TimestampsToReturn,
  ClientSubscription, ClientMonitoredItem, UserTokenType, BrowseDirection,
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

const scenarios = { main, password, victim };
scenarios[scenario]().then(() => process.exit(0), (e) => {
  out("error", String(e && e.message).split("\n")[0]);
  process.exit(1);
});
