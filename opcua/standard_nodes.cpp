// The standard nodes of namespace 0 that clients look for: the Root, Objects and Types folders,
// the type hierarchy of every type the server's nodes use, with its supertypes, and the Server
// object as ServerType describes it.
#include "opcua/address_space.h"

namespace ua {

namespace {

// Builds the namespace 0 part of the address space in memory, in two stages: first the type nodes,
// then the folders and the Server object whose nodes refer to those types. Small helpers add a
// node under its numeric id and link it to its parent. Variables hold functions instead of fixed
// values, so the clock, the limits and the diagnostics counters are read when a value is asked
// for. Structured values are encoded here field by field, so the order of the encoder calls is the
// wire format.
constexpr const char* kProfiles[] = {
    "http://opcfoundation.org/UA-Profile/Server/MicroEmbeddedDevice2017",
};

// The fields of a BuildInfo structure in the order of its binary encoding, without a type id or
// length around them. That lets the same bytes serve twice: as the body of the BuildInfo
// variable's extension object and as a nested field inside ServerStatus. The component variables
// under BuildInfo repeat these texts one by one, so a change here has to be made there too.
std::string BuildInfoBody(DateTime buildDate) {
  Encoder e;
  e.Str(AddressSpace::kNamespaceUri);  // product URI
  e.Str("Orvanta");                    // manufacturer
  e.Str("Orvanta OPC UA server");      // product name
  e.Str("3.0");
  e.Str("1");
  e.I64(buildDate);
  return e.Buffer();
}

// One Argument structure for a method's InputArguments or OutputArguments, wrapped as an extension
// object with a binary body. `valueRank` is -1 for a scalar and 1 for a one-dimensional array.
// `dataType` is a number in namespace 0.
ExtensionObject Argument(const std::string& name, uint32_t dataType, int32_t valueRank) {
  Encoder e;
  e.Str(name);
  e.Node(NodeId::Num(0, dataType));
  e.I32(valueRank);
  // The array dimensions must agree with the rank: rank 1 writes a list of one entry whose 0 means
  // a length not fixed in advance, and another rank writes an empty list. ServerHandles therefore
  // carries {0}, SubscriptionId nothing.
  if (valueRank == 1) {
    e.I32(1);
    e.U32(0);
  } else {
    e.EmptyArray();
  }
  // An empty description. The field still has to be written, as the decoder on the other side
  // expects it to end the structure.
  e.Text(LocalizedText{});
  // The 1 marks the body as a byte string in binary encoding, and the type id is that of the
  // encoding, not of the Argument data type itself.
  return {NodeId::Num(0, id::ArgumentEncoding), 1, e.Buffer()};
}

}  // namespace

// Adds a variable under `parent`, which must already exist. Callers keep the returned reference
// while they add further nodes, as BuildServerObject does with `server` and `status`, so a node
// must not move in memory when others are added.
Node& AddressSpace::AddStandardVariable(Node& parent, uint32_t refType, uint32_t num, const std::string& name,
                                        uint32_t dataType, std::function<Variant()> value, int32_t valueRank) {
  // The reference decides the type definition: ServiceLevel, linked by HasProperty, becomes a
  // PropertyType, while StartTime, linked by HasComponent, becomes a BaseDataVariableType.
  // Variables with a more specific type are corrected by the caller afterwards.
  Node& v = Add(NodeId::Num(0, num), NodeClass::Variable, name,
                refType == id::HasProperty ? id::PropertyType : id::BaseDataVariableType);
  v.dataType = dataType;
  v.valueRank = valueRank;
  // The function is stored, not its result. Whatever it captures must stay valid as long as the
  // node does, so the callers capture copies or pointers to members of this address space, not
  // references to their locals.
  v.value = std::make_unique<std::function<Variant()>>(std::move(value));
  // Linked after Add has set up the type definition: callers that change the type rely on that
  // reference being the first in `refs`.
  Link(parent, refType, v);
  return v;
}

// The counterpart of AddStandardVariable for objects. Here the caller names the type definition
// directly, so nothing has to be corrected afterwards.
Node& AddressSpace::AddStandardObject(Node& parent, uint32_t refType, uint32_t num, const std::string& name,
                                      uint32_t type) {
  Node& o = Add(NodeId::Num(0, num), NodeClass::Object, name, type);
  Link(parent, refType, o);
  return o;
}

// Adds a type node and hangs it below its supertype with HasSubtype. The type definition passed to
// Add is 0, because type nodes have none.
Node& AddressSpace::AddType(NodeClass cls, uint32_t num, const std::string& name, uint32_t supertype, bool isAbstract) {
  Node& t = Add(NodeId::Num(0, num), cls, name, 0);
  t.isAbstract = isAbstract;
  // A supertype of 0 marks the root of a hierarchy, such as BaseObjectType, which gets no link.
  // Otherwise the result of Stored is dereferenced unchecked, so the supertype must have been
  // added before.
  if (supertype) Link(*Stored(NodeId::Num(0, supertype)), id::HasSubtype, t);
  return t;
}

// Fills the four type hierarchies from constant tables, running through each table from top to
// bottom. Because AddType looks the supertype up at once, a new row belongs below the row of its
// supertype. Instances come later and refer to these nodes.
void AddressSpace::BuildTypes() {
  using C = NodeClass;
  struct T {
    uint32_t num;
    const char* name;
    // 0 for the top of a hierarchy.
    uint32_t supertype;
    bool isAbstract;
  };
  // Supertypes come before their subtypes. A reference type without an inverse name is symmetric.
  struct R {
    uint32_t num;
    const char* name;
    uint32_t supertype;
    bool isAbstract;
    const char* inverseName;
  };
  // The chain of supertypes decides what a browse including subtypes finds. HasProperty, for
  // example, leads over Aggregates, HasChild and HierarchicalReferences to References, so asking
  // for hierarchical references yields properties as well, but not HasTypeDefinition, which sits
  // below NonHierarchicalReferences.
  static constexpr R kReferenceTypes[] = {
      {id::References, "References", 0, true, nullptr},
      {id::NonHierarchicalReferences, "NonHierarchicalReferences", id::References, true, nullptr},
      {id::HierarchicalReferences, "HierarchicalReferences", id::References, true, "InverseHierarchicalReferences"},
      {id::HasChild, "HasChild", id::HierarchicalReferences, true, "ChildOf"},
      {id::Organizes, "Organizes", id::HierarchicalReferences, false, "OrganizedBy"},
      {id::HasEventSource, "HasEventSource", id::HierarchicalReferences, false, "EventSourceOf"},
      {id::HasNotifier, "HasNotifier", id::HasEventSource, false, "NotifierOf"},
      {id::Aggregates, "Aggregates", id::HasChild, true, "AggregatedBy"},
      {id::HasSubtype, "HasSubtype", id::HasChild, false, "SubtypeOf"},
      {id::HasComponent, "HasComponent", id::Aggregates, false, "ComponentOf"},
      {id::HasProperty, "HasProperty", id::Aggregates, false, "PropertyOf"},
      {id::HasOrderedComponent, "HasOrderedComponent", id::HasComponent, false, "OrderedComponentOf"},
      {id::HasModellingRule, "HasModellingRule", id::NonHierarchicalReferences, false, "ModellingRuleOf"},
      {id::HasEncoding, "HasEncoding", id::NonHierarchicalReferences, false, "EncodingOf"},
      {id::HasDescription, "HasDescription", id::NonHierarchicalReferences, false, "DescriptionOf"},
      {id::HasTypeDefinition, "HasTypeDefinition", id::NonHierarchicalReferences, false, "TypeDefinitionOf"},
      {id::GeneratesEvent, "GeneratesEvent", id::NonHierarchicalReferences, false, "GeneratedBy"},
  };
  // Includes the type of each object that BuildServerObject creates. An object of a new type needs
  // its row here first. OperationLimitsType derives from FolderType, not directly from
  // BaseObjectType.
  static constexpr T kObjectTypes[] = {
      {id::BaseObjectType, "BaseObjectType", 0, false},
      {id::FolderType, "FolderType", id::BaseObjectType, false},
      {id::DataTypeEncodingType, "DataTypeEncodingType", id::BaseObjectType, false},
      {id::ModellingRuleType, "ModellingRuleType", id::BaseObjectType, false},
      {id::ServerType, "ServerType", id::BaseObjectType, false},
      {id::ServerCapabilitiesType, "ServerCapabilitiesType", id::BaseObjectType, false},
      {id::OperationLimitsType, "OperationLimitsType", id::FolderType, false},
      {id::ServerDiagnosticsType, "ServerDiagnosticsType", id::BaseObjectType, false},
      {id::SessionsDiagnosticsSummaryType, "SessionsDiagnosticsSummaryType", id::BaseObjectType, false},
      {id::VendorServerInfoType, "VendorServerInfoType", id::BaseObjectType, false},
      {id::ServerRedundancyType, "ServerRedundancyType", id::BaseObjectType, false},
  };
  // Variable types with the data type and value rank their instances have (-2: any).
  struct V {
    uint32_t num;
    const char* name;
    uint32_t supertype;
    bool isAbstract;
    uint32_t dataType;
    int32_t valueRank;
  };
  // The array types name the data type of one element and carry rank 1; the structure types for a
  // single value carry -1. BuildServerObject must give its variables the same data type and rank
  // as their type has here.
  static constexpr V kVariableTypes[] = {
      {id::BaseVariableType, "BaseVariableType", 0, true, id::BaseDataType, -2},
      {id::BaseDataVariableType, "BaseDataVariableType", id::BaseVariableType, false, id::BaseDataType, -2},
      {id::PropertyType, "PropertyType", id::BaseVariableType, false, id::BaseDataType, -2},
      {id::ServerStatusType, "ServerStatusType", id::BaseDataVariableType, false, id::ServerStatusDataType, -1},
      {id::BuildInfoType, "BuildInfoType", id::BaseDataVariableType, false, id::BuildInfo, -1},
      {id::ServerDiagnosticsSummaryType, "ServerDiagnosticsSummaryType", id::BaseDataVariableType, false,
       id::ServerDiagnosticsSummaryDataType, -1},
      {id::SamplingIntervalDiagnosticsArrayType, "SamplingIntervalDiagnosticsArrayType", id::BaseDataVariableType, false,
       id::SamplingIntervalDiagnosticsDataType, 1},
      {id::SubscriptionDiagnosticsArrayType, "SubscriptionDiagnosticsArrayType", id::BaseDataVariableType, false,
       id::SubscriptionDiagnosticsDataType, 1},
      {id::SessionDiagnosticsArrayType, "SessionDiagnosticsArrayType", id::BaseDataVariableType, false,
       id::SessionDiagnosticsDataType, 1},
      {id::SessionSecurityDiagnosticsArrayType, "SessionSecurityDiagnosticsArrayType", id::BaseDataVariableType, false,
       id::SessionSecurityDiagnosticsDataType, 1},
  };
  // Includes the data types the standard variables name, together with their supertypes up to
  // BaseDataType. Duration, for example, leads over Double and Number, which tells a client that
  // does not know it to read the value as a Double.
  static constexpr T kDataTypes[] = {
      {id::BaseDataType, "BaseDataType", 0, true},
      {id::Boolean, "Boolean", id::BaseDataType, false},
      {id::Number, "Number", id::BaseDataType, true},
      {id::Integer, "Integer", id::Number, true},
      {id::UInteger, "UInteger", id::Number, true},
      {id::SByte, "SByte", id::Integer, false},
      {id::Int16, "Int16", id::Integer, false},
      {id::Int32, "Int32", id::Integer, false},
      {id::Int64, "Int64", id::Integer, false},
      {id::Byte, "Byte", id::UInteger, false},
      {id::UInt16, "UInt16", id::UInteger, false},
      {id::UInt32, "UInt32", id::UInteger, false},
      {id::UInt64, "UInt64", id::UInteger, false},
      {id::Float, "Float", id::Number, false},
      {id::Double, "Double", id::Number, false},
      {id::Duration, "Duration", id::Double, false},
      {id::String, "String", id::BaseDataType, false},
      {id::LocaleId, "LocaleId", id::String, false},
      {id::DateTime, "DateTime", id::BaseDataType, false},
      {id::UtcTime, "UtcTime", id::DateTime, false},
      {id::Guid, "Guid", id::BaseDataType, false},
      {id::ByteString, "ByteString", id::BaseDataType, false},
      {id::XmlElement, "XmlElement", id::BaseDataType, false},
      {id::NodeIdType, "NodeId", id::BaseDataType, false},
      {id::ExpandedNodeIdType, "ExpandedNodeId", id::BaseDataType, false},
      {id::StatusCode, "StatusCode", id::BaseDataType, false},
      {id::QualifiedNameType, "QualifiedName", id::BaseDataType, false},
      {id::LocalizedTextType, "LocalizedText", id::BaseDataType, false},
      {id::DataValueType, "DataValue", id::BaseDataType, false},
      {id::DiagnosticInfoType, "DiagnosticInfo", id::BaseDataType, false},
      {id::Structure, "Structure", id::BaseDataType, true},
      {id::Argument, "Argument", id::Structure, false},
      {id::BuildInfo, "BuildInfo", id::Structure, false},
      {id::ServerStatusDataType, "ServerStatusDataType", id::Structure, false},
      {id::ServerDiagnosticsSummaryDataType, "ServerDiagnosticsSummaryDataType", id::Structure, false},
      {id::SignedSoftwareCertificate, "SignedSoftwareCertificate", id::Structure, false},
      {id::SamplingIntervalDiagnosticsDataType, "SamplingIntervalDiagnosticsDataType", id::Structure, false},
      {id::SubscriptionDiagnosticsDataType, "SubscriptionDiagnosticsDataType", id::Structure, false},
      {id::SessionDiagnosticsDataType, "SessionDiagnosticsDataType", id::Structure, false},
      {id::SessionSecurityDiagnosticsDataType, "SessionSecurityDiagnosticsDataType", id::Structure, false},
      {id::Enumeration, "Enumeration", id::BaseDataType, true},
      {id::ServerState, "ServerState", id::Enumeration, false},
      {id::RedundancySupport, "RedundancySupport", id::Enumeration, false},
  };
  for (const R& r : kReferenceTypes) {
    Node& n = AddType(C::ReferenceType, r.num, r.name, r.supertype, r.isAbstract);
    // A missing inverse name is turned into the symmetric flag: References becomes symmetric,
    // while Organizes keeps "OrganizedBy" and does not.
    n.symmetric = !r.inverseName;
    if (r.inverseName) n.inverseName = r.inverseName;
  }
  for (const T& t : kObjectTypes) AddType(C::ObjectType, t.num, t.name, t.supertype, t.isAbstract);
  for (const V& v : kVariableTypes) {
    Node& n = AddType(C::VariableType, v.num, v.name, v.supertype, v.isAbstract);
    // Stored as a number, not as a link to a node, so the data types may be added after the
    // variable types.
    n.dataType = v.dataType;
    n.valueRank = v.valueRank;
  }
  for (const T& t : kDataTypes) AddType(C::DataType, t.num, t.name, t.supertype, t.isAbstract);
}

// Builds the whole standard part, from the types down to the Server object. The steps depend on
// each other: the type folders look up the base types with Stored, and the Server object needs the
// Objects folder as its parent.
void AddressSpace::BuildStandardNodes() {
  BuildTypes();  // first, so that instances can point at their types

  // Root has no parent to be linked from, so it is added directly and not through
  // AddStandardObject.
  Node& root = Add(NodeId::Num(0, id::RootFolder), NodeClass::Object, "Root", id::FolderType);
  Node& objects = AddStandardObject(root, id::Organizes, id::ObjectsFolder, "Objects", id::FolderType);
  Node& types = AddStandardObject(root, id::Organizes, id::TypesFolder, "Types", id::FolderType);
  AddStandardObject(root, id::Organizes, id::ViewsFolder, "Views", id::FolderType);
  // Each of the four type folders organizes just the top of its hierarchy; clients reach the rest
  // by following HasSubtype from there. Stored is dereferenced unchecked, which holds because
  // BuildTypes has already run.
  Link(AddStandardObject(types, id::Organizes, id::ObjectTypesFolder, "ObjectTypes", id::FolderType), id::Organizes,
       *Stored(NodeId::Num(0, id::BaseObjectType)));
  Link(AddStandardObject(types, id::Organizes, id::VariableTypesFolder, "VariableTypes", id::FolderType),
       id::Organizes, *Stored(NodeId::Num(0, id::BaseVariableType)));
  Link(AddStandardObject(types, id::Organizes, id::DataTypesFolder, "DataTypes", id::FolderType), id::Organizes,
       *Stored(NodeId::Num(0, id::BaseDataType)));
  Link(AddStandardObject(types, id::Organizes, id::ReferenceTypesFolder, "ReferenceTypes", id::FolderType),
       id::Organizes, *Stored(NodeId::Num(0, id::References)));
  BuildServerObject(objects);
}

// Builds the Server object from the top down, each parent before its children, since the helpers
// link a node as they add it. The value functions outlive this call: they hold the start time as a
// copy, and pointers to `announcedLimits` and `diagnostics`. This address space must therefore
// stay at its place in memory while its nodes are read.
void AddressSpace::BuildServerObject(Node& objects) {
  Node& server = AddStandardObject(objects, id::Organizes, id::Server, "Server", id::ServerType);
  // The entry at index 0 of the server array stands for this server itself.
  AddStandardVariable(server, id::HasProperty, id::ServerArray, "ServerArray", id::String,
                      [] { return Variant::StrArray({kNamespaceUri}); }, 1);
  // A namespace's position is the index that node ids carry: 0 is the OPC UA namespace of all
  // nodes built here, 1 the server's own. Reordering the entries would make clients resolve node
  // ids to the wrong namespace.
  AddStandardVariable(server, id::HasProperty, id::NamespaceArray, "NamespaceArray", id::String,
                      [] { return Variant::StrArray({"http://opcfoundation.org/UA/", kNamespaceUri}); }, 1);
  // 255 is the top of the range, a server at full service.
  AddStandardVariable(server, id::HasProperty, id::ServiceLevel, "ServiceLevel", id::Byte,
                      [] { return Variant::Byte(255); });
  AddStandardVariable(server, id::HasProperty, id::Auditing, "Auditing", id::Boolean,
                      [] { return Variant::Bool(false); });

  // ServerStatus and its components.
  const DateTime start = startTime_;
  // The whole status as one structure, encoded anew for each call of the function. Its components
  // follow below as variables of their own with their own functions, so a client may read either;
  // both forms have to be kept in step.
  Node& status = AddStandardVariable(server, id::HasComponent, id::ServerStatus, "ServerStatus",
                                     id::ServerStatusDataType, [start] {
                                       Encoder e;
                                       e.I64(start);
                                       // The clock is read here and again in the CurrentTime
                                       // variable, so the two may differ slightly even within one
                                       // request.
                                       e.I64(NowTicks());
                                       e.I32(0);  // Running
                                       // A nested structure of a known type is written without a
                                       // header, so the encoded bytes are simply appended.
                                       // Wrapping them as an extension object would shift the
                                       // fields that follow.
                                       e.Buffer() += BuildInfoBody(start);
                                       // Seconds till shutdown, then the shutdown reason: the last
                                       // two fields, the same 0 and empty text as the component
                                       // variables give.
                                       e.U32(0);
                                       e.Text("");
                                       return Variant::Ext({NodeId::Num(0, id::ServerStatusEncoding), 1, e.Buffer()});
                                     });
  // AddStandardVariable gave it the general BaseDataVariableType. The type is held in two places,
  // the field and the first reference, and both must change together, or browsing and the node's
  // own record would disagree.
  status.typeDefinition = id::ServerStatusType;
  status.refs.front().target = Find(NodeId::Num(0, id::ServerStatusType));
  AddStandardVariable(status, id::HasComponent, id::StartTime, "StartTime", id::UtcTime,
                      [start] { return Variant::Time(start); });
  AddStandardVariable(status, id::HasComponent, id::CurrentTime, "CurrentTime", id::UtcTime,
                      [] { return Variant::Time(NowTicks()); });
  // An enumeration travels as an Int32, while the data type names ServerState so that clients can
  // find its meaning. The 0 must match the state written in the ServerStatus structure.
  AddStandardVariable(status, id::HasComponent, id::State, "State", id::ServerState, [] { return Variant::Int32(0); });
  // Shares BuildInfoBody with ServerStatus, so both report the same bytes; here they get an
  // extension object of their own around them.
  Node& build = AddStandardVariable(status, id::HasComponent, id::BuildInfoNode, "BuildInfo", id::BuildInfo, [start] {
    return Variant::Ext({NodeId::Num(0, id::BuildInfoEncoding), 1, BuildInfoBody(start)});
  });
  // The same two-place correction of the type as for ServerStatus.
  build.typeDefinition = id::BuildInfoType;
  build.refs.front().target = Find(NodeId::Num(0, id::BuildInfoType));
  AddStandardVariable(build, id::HasComponent, id::ProductUri, "ProductUri", id::String,
                      [] { return Variant::Str(kNamespaceUri); });
  AddStandardVariable(build, id::HasComponent, id::ManufacturerName, "ManufacturerName", id::String,
                      [] { return Variant::Str("Orvanta"); });
  AddStandardVariable(build, id::HasComponent, id::ProductName, "ProductName", id::String,
                      [] { return Variant::Str("Orvanta OPC UA server"); });
  AddStandardVariable(build, id::HasComponent, id::SoftwareVersion, "SoftwareVersion", id::String,
                      [] { return Variant::Str("3.0"); });
  AddStandardVariable(build, id::HasComponent, id::BuildNumber, "BuildNumber", id::String,
                      [] { return Variant::Str("1"); });
  AddStandardVariable(build, id::HasComponent, id::BuildDate, "BuildDate", id::UtcTime,
                      [start] { return Variant::Time(start); });
  AddStandardVariable(status, id::HasComponent, id::SecondsTillShutdown, "SecondsTillShutdown", id::UInt32,
                      [] { return Variant::UInt32(0); });
  AddStandardVariable(status, id::HasComponent, id::ShutdownReason, "ShutdownReason", id::LocalizedTextType,
                      [] { return Variant::Text(""); });

  // ServerCapabilities with the limits the server enforces.
  const ServerLimits* limits = &announcedLimits;
  Node& caps = AddStandardObject(server, id::HasComponent, id::ServerCapabilities, "ServerCapabilities",
                                 id::ServerCapabilitiesType);
  // Copies the constant table into strings at each call, so a profile added to `kProfiles` shows
  // up here without further change.
  AddStandardVariable(caps, id::HasProperty, id::ServerProfileArray, "ServerProfileArray", id::String, [] {
    return Variant::StrArray(std::vector<std::string>(std::begin(kProfiles), std::end(kProfiles)));
  }, 1);
  AddStandardVariable(caps, id::HasProperty, id::LocaleIdArray, "LocaleIdArray", id::LocaleId,
                      [] { return Variant::StrArray({"en"}); }, 1);
  // Read through the pointer when asked, so it gives what `announcedLimits` holds then, not what
  // it held while the nodes were built.
  AddStandardVariable(caps, id::HasProperty, id::MinSupportedSampleRate, "MinSupportedSampleRate", id::Duration,
                      [limits] { return Variant::Double(limits->minSamplingIntervalMs); });
  // Makes a UInt16 value by setting the type and number directly. There is no range check, so `v`
  // has to be at most 65535. The functions below capture this helper by copy, because they run
  // after this method has returned.
  auto u16 = [](uint32_t v) {
    Variant x;
    x.type = kUInt16;
    x.i = v;
    return x;
  };
  // Unlike the two after it, which are fixed at 0, this one follows the announced limit.
  AddStandardVariable(caps, id::HasProperty, id::MaxBrowseContinuationPoints, "MaxBrowseContinuationPoints",
                      id::UInt16, [limits, u16] { return u16(limits->maxBrowseContinuationPoints); });
  AddStandardVariable(caps, id::HasProperty, id::MaxQueryContinuationPoints, "MaxQueryContinuationPoints",
                      id::UInt16, [u16] { return u16(0); });
  AddStandardVariable(caps, id::HasProperty, id::MaxHistoryContinuationPoints, "MaxHistoryContinuationPoints",
                      id::UInt16, [u16] { return u16(0); });
  AddStandardVariable(caps, id::HasProperty, id::SoftwareCertificates, "SoftwareCertificates",
                      id::SignedSoftwareCertificate, [] { return Variant::ExtArray({}); }, 1);
  // This folder and the next get no children here; they are there for clients that look them up by
  // their standard ids.
  AddStandardObject(caps, id::HasComponent, id::ModellingRules, "ModellingRules", id::FolderType);
  AddStandardObject(caps, id::HasComponent, id::AggregateFunctions, "AggregateFunctions", id::FolderType);
  Node& ops = AddStandardObject(caps, id::HasComponent, id::OperationLimits, "OperationLimits", id::OperationLimitsType);
  struct Limit {
    uint32_t num;
    const char* name;
    // A pointer to a member, so that the table can be constant and name which limit applies
    // without knowing its value.
    uint32_t ServerLimits::*field;
  };
  // Several operations share one limit: with maxNodesPerRequest at 1000, Read, Write, Browse and
  // creating monitored items all announce 1000. Method calls have a limit of their own.
  static constexpr Limit kOperationLimits[] = {
      {id::MaxNodesPerRead, "MaxNodesPerRead", &ServerLimits::maxNodesPerRequest},
      {id::MaxNodesPerWrite, "MaxNodesPerWrite", &ServerLimits::maxNodesPerRequest},
      {id::MaxNodesPerMethodCall, "MaxNodesPerMethodCall", &ServerLimits::maxNodesPerMethodCall},
      {id::MaxNodesPerBrowse, "MaxNodesPerBrowse", &ServerLimits::maxNodesPerRequest},
      {id::MaxNodesPerRegisterNodes, "MaxNodesPerRegisterNodes", &ServerLimits::maxNodesPerRequest},
      {id::MaxNodesPerTranslateBrowsePathsToNodeIds, "MaxNodesPerTranslateBrowsePathsToNodeIds",
       &ServerLimits::maxNodesPerRequest},
      {id::MaxMonitoredItemsPerCall, "MaxMonitoredItemsPerCall", &ServerLimits::maxNodesPerRequest},
  };
  // The member pointer is copied into the function and applied to the limits when the value is
  // read. A later change of `announcedLimits` is therefore seen by these variables as well.
  for (const Limit& l : kOperationLimits)
    AddStandardVariable(ops, id::HasProperty, l.num, l.name, id::UInt32,
                        [limits, f = l.field] { return Variant::UInt32(limits->*f); });
  // Services this server does not offer: no operation is allowed.
  for (auto [num, name] : std::initializer_list<std::pair<uint32_t, const char*>>{
           {id::MaxNodesPerNodeManagement, "MaxNodesPerNodeManagement"},
           {id::MaxNodesPerHistoryReadData, "MaxNodesPerHistoryReadData"},
           {id::MaxNodesPerHistoryReadEvents, "MaxNodesPerHistoryReadEvents"},
           {id::MaxNodesPerHistoryUpdateData, "MaxNodesPerHistoryUpdateData"},
           {id::MaxNodesPerHistoryUpdateEvents, "MaxNodesPerHistoryUpdateEvents"}})
    AddStandardVariable(ops, id::HasProperty, num, name, id::UInt32, [] { return Variant::UInt32(0); });

  // ServerDiagnostics: the summary counts are kept; the per-session arrays are not.
  const Diagnostics* counts = &diagnostics;
  Node& diag = AddStandardObject(server, id::HasComponent, id::ServerDiagnostics, "ServerDiagnostics",
                                 id::ServerDiagnosticsType);
  // The function keeps a pointer to the counters, so each call encodes their current state.
  // CreateSession and ActivateSession are among the services that raise them.
  Node& summary = AddStandardVariable(diag, id::HasComponent, id::ServerDiagnosticsSummary, "ServerDiagnosticsSummary",
                                      id::ServerDiagnosticsSummaryDataType, [counts] {
                                        Encoder e;
                                        // Twelve UInt32 fields, 48 bytes, in the order of the
                                        // summary structure. The zeros hold the places of counts
                                        // not kept here: views, sessions and requests rejected for
                                        // security, aborted sessions and publishing intervals.
                                        // Leaving one out would make a client read every later
                                        // count under the wrong name.
                                        for (uint32_t v : {0u, counts->currentSessions, counts->cumulatedSessions, 0u,
                                                           counts->rejectedSessions, counts->sessionTimeouts, 0u,
                                                           counts->currentSubscriptions,
                                                           counts->cumulatedSubscriptions, 0u, 0u,
                                                           counts->rejectedRequests})
                                          e.U32(v);
                                        return Variant::Ext({NodeId::Num(0, id::ServerDiagnosticsSummaryEncoding), 1,
                                                             e.Buffer()});
                                      });
  summary.typeDefinition = id::ServerDiagnosticsSummaryType;
  summary.refs.front().target = Find(NodeId::Num(0, id::ServerDiagnosticsSummaryType));
  // Adds an array variable that is present but has no elements, and then replaces its general type
  // as for ServerStatus. `dataType` is that of one element, `type` the variable type of the whole
  // array. It captures `this` but is used only during this method; the stored value function
  // captures nothing.
  auto emptyArray = [this](Node& parent, uint32_t num, const char* name, uint32_t dataType, uint32_t type) {
    Node& v = AddStandardVariable(parent, id::HasComponent, num, name, dataType, [] { return Variant::ExtArray({}); }, 1);
    v.typeDefinition = type;
    v.refs.front().target = Find(NodeId::Num(0, type));
  };
  emptyArray(diag, id::SamplingIntervalDiagnosticsArray, "SamplingIntervalDiagnosticsArray",
             id::SamplingIntervalDiagnosticsDataType, id::SamplingIntervalDiagnosticsArrayType);
  emptyArray(diag, id::SubscriptionDiagnosticsArray, "SubscriptionDiagnosticsArray", id::SubscriptionDiagnosticsDataType,
             id::SubscriptionDiagnosticsArrayType);
  Node& sessions = AddStandardObject(diag, id::HasComponent, id::SessionsDiagnosticsSummary,
                                     "SessionsDiagnosticsSummary", id::SessionsDiagnosticsSummaryType);
  // The two arrays about sessions belong under the SessionsDiagnosticsSummary object, not directly
  // under ServerDiagnostics like the two before.
  emptyArray(sessions, id::SessionDiagnosticsArray, "SessionDiagnosticsArray", id::SessionDiagnosticsDataType,
             id::SessionDiagnosticsArrayType);
  emptyArray(sessions, id::SessionSecurityDiagnosticsArray, "SessionSecurityDiagnosticsArray",
             id::SessionSecurityDiagnosticsDataType, id::SessionSecurityDiagnosticsArrayType);
  // Fixed at false, in line with the empty arrays. The summary does not look at this flag and
  // gives its counts regardless.
  AddStandardVariable(diag, id::HasProperty, id::EnabledFlag, "EnabledFlag", id::Boolean,
                      [] { return Variant::Bool(false); });

  AddStandardObject(server, id::HasComponent, id::VendorServerInfo, "VendorServerInfo", id::VendorServerInfoType);
  Node& redundancy = AddStandardObject(server, id::HasComponent, id::ServerRedundancy, "ServerRedundancy",
                                       id::ServerRedundancyType);
  // An enumeration again: the value is an Int32, and the data type is the enumeration's node,
  // whose id differs from that of this property.
  AddStandardVariable(redundancy, id::HasProperty, id::RedundancySupportNode, "RedundancySupport",
                      id::RedundancySupport, [] { return Variant::Int32(0); });  // none

  // GetMonitoredItems(SubscriptionId) -> (ServerHandles, ClientHandles); the server core answers its calls.
  Node& method = Add(NodeId::Num(0, id::GetMonitoredItems), NodeClass::Method, "GetMonitoredItems", 0);
  // Methods have no type definition, hence the 0 passed to Add, and no helper of their own, so the
  // link to the Server object is made here.
  Link(server, id::HasComponent, method);
  // A client learns from this property how to call the method: one scalar UInt32, the
  // subscription's id.
  AddStandardVariable(method, id::HasProperty, id::GetMonitoredItemsInputArguments, "InputArguments", id::Argument, [] {
    return Variant::ExtArray({Argument("SubscriptionId", id::UInt32, -1)});
  }, 1);
  // Clients match results to arguments by position, so the order here must be the one in which the
  // call returns its two arrays.
  AddStandardVariable(method, id::HasProperty, id::GetMonitoredItemsOutputArguments, "OutputArguments", id::Argument, [] {
    return Variant::ExtArray({Argument("ServerHandles", id::UInt32, 1), Argument("ClientHandles", id::UInt32, 1)});
  }, 1);
}

}  // namespace ua
