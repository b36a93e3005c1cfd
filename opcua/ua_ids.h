/*
 * Holds compile-time constants for the numbers that travel in OPC UA messages; it keeps no state
 * and runs no code. The id group names nodes of namespace 0, so a caller has to pair a number with
 * that namespace, as the view services do with NodeId::Num(0, number). A response constant goes to
 * Respond as the type of the message body. A status constant goes either to Fault, which answers
 * for the whole request, or into the result of one operation. Client and server must agree on
 * these values, so a changed number breaks clients without a compile error.
 */
#pragma once
// Numeric identifiers of namespace 0 that this server uses, and the status codes it answers with.
#include <cstdint>

namespace ua {

namespace id {
// Binary encodings of the service messages.
constexpr uint32_t ServiceFault = 397;
// In each request and response pair of this group the response is the request plus 3, here 422 and
// 425, which gives a quick check when a pair is added. The numbers name the binary encoding of a
// message, not its data type.
constexpr uint32_t FindServersRequest = 422, FindServersResponse = 425;
constexpr uint32_t GetEndpointsRequest = 428, GetEndpointsResponse = 431;
constexpr uint32_t OpenSecureChannelRequest = 446, OpenSecureChannelResponse = 449;
// Has no response beside it: the protocol ends a secure channel without answering the request.
constexpr uint32_t CloseSecureChannelRequest = 452;
constexpr uint32_t RegisterNodesRequest = 560, RegisterNodesResponse = 563;
constexpr uint32_t UnregisterNodesRequest = 566, UnregisterNodesResponse = 569;
constexpr uint32_t CallRequest = 712, CallResponse = 715;
constexpr uint32_t TransferSubscriptionsRequest = 841, TransferSubscriptionsResponse = 844;
// The list is not sorted by number: 461 follows 844 here, and 775 follows 781 further down. Search
// the entire group before adding a constant.
constexpr uint32_t CreateSessionRequest = 461, CreateSessionResponse = 464;
constexpr uint32_t ActivateSessionRequest = 467, ActivateSessionResponse = 470;
constexpr uint32_t CloseSessionRequest = 473, CloseSessionResponse = 476;
constexpr uint32_t BrowseRequest = 527, BrowseResponse = 530;
// Continues a Browse whose references did not fit in one answer, using the continuation point that
// the earlier answer carried.
constexpr uint32_t BrowseNextRequest = 533, BrowseNextResponse = 536;
constexpr uint32_t TranslateBrowsePathsRequest = 554, TranslateBrowsePathsResponse = 557;
constexpr uint32_t ReadRequest = 631, ReadResponse = 634;
constexpr uint32_t WriteRequest = 673, WriteResponse = 676;
constexpr uint32_t CreateMonitoredItemsRequest = 751, CreateMonitoredItemsResponse = 754;
constexpr uint32_t ModifyMonitoredItemsRequest = 763, ModifyMonitoredItemsResponse = 766;
constexpr uint32_t SetMonitoringModeRequest = 769, SetMonitoringModeResponse = 772;
constexpr uint32_t DeleteMonitoredItemsRequest = 781, DeleteMonitoredItemsResponse = 784;
constexpr uint32_t SetTriggeringRequest = 775, SetTriggeringResponse = 778;
constexpr uint32_t CreateSubscriptionRequest = 787, CreateSubscriptionResponse = 790;
constexpr uint32_t ModifySubscriptionRequest = 793, ModifySubscriptionResponse = 796;
constexpr uint32_t SetPublishingModeRequest = 799, SetPublishingModeResponse = 802;
// Notifications reach the client only in Publish responses, so a client keeps requests waiting at
// the server for its subscriptions to answer.
constexpr uint32_t PublishRequest = 826, PublishResponse = 829;
constexpr uint32_t RepublishRequest = 832, RepublishResponse = 835;
constexpr uint32_t DeleteSubscriptionsRequest = 847, DeleteSubscriptionsResponse = 850;
// Encodings of structures inside extension objects.
constexpr uint32_t AnonymousIdentityToken = 321, UserNameIdentityToken = 324;
// An extension object starts with one of these encoding ids, and that number alone tells the
// reader which structure its body holds.
constexpr uint32_t DataChangeFilter = 724;
// These two travel from server to client, inside the notification message of a Publish response.
constexpr uint32_t DataChangeNotification = 811, StatusChangeNotification = 820;
// The Encoding suffix keeps these apart from the data types below: the type BuildInfo is 338 and
// its binary encoding 340, ServerStatusDataType is 862 and its encoding 864. An extension object
// needs the encoding id, a DataType attribute the type id.
constexpr uint32_t BuildInfoEncoding = 340, ServerStatusEncoding = 864;

// Nodes: data types.
constexpr uint32_t Boolean = 1, SByte = 2, Byte = 3, Int16 = 4, UInt16 = 5, Int32 = 6, UInt32 = 7, Int64 = 8,
                   UInt64 = 9, Float = 10, Double = 11, String = 12, DateTime = 13, Guid = 14, ByteString = 15,
                   XmlElement = 16, NodeIdType = 17, ExpandedNodeIdType = 18, StatusCode = 19, QualifiedNameType = 20,
                   LocalizedTextType = 21, Structure = 22, DataValueType = 23, BaseDataType = 24,
                   DiagnosticInfoType = 25, Number = 26, Integer = 27, UInteger = 28, Enumeration = 29,
                   Duration = 290, UtcTime = 294, LocaleId = 295, Argument = 296, BuildInfo = 338,
                   SignedSoftwareCertificate = 344, RedundancySupport = 851, ServerState = 852,
                   SamplingIntervalDiagnosticsDataType = 856, ServerDiagnosticsSummaryDataType = 859,
                   ServerStatusDataType = 862, SessionDiagnosticsDataType = 865,
                   SessionSecurityDiagnosticsDataType = 868, SubscriptionDiagnosticsDataType = 874;
// Encoding ids again, each 2 above its data type: Argument is 296 and ArgumentEncoding 298,
// ServerDiagnosticsSummaryDataType is 859 and its encoding 861.
constexpr uint32_t ArgumentEncoding = 298, ServerDiagnosticsSummaryEncoding = 861;
// Reference types.
constexpr uint32_t References = 31, NonHierarchicalReferences = 32, HierarchicalReferences = 33, HasChild = 34,
                   Organizes = 35, HasEventSource = 36, HasModellingRule = 37, HasEncoding = 38, HasDescription = 39,
                   HasTypeDefinition = 40, GeneratesEvent = 41, Aggregates = 44, HasSubtype = 45, HasProperty = 46,
                   HasComponent = 47, HasNotifier = 48, HasOrderedComponent = 49;
// Object and variable types.
constexpr uint32_t BaseObjectType = 58, FolderType = 61, BaseVariableType = 62, BaseDataVariableType = 63,
                   PropertyType = 68, DataTypeEncodingType = 76, ModellingRuleType = 77, ServerType = 2004,
                   ServerCapabilitiesType = 2013, ServerDiagnosticsType = 2020, SessionsDiagnosticsSummaryType = 2026,
                   VendorServerInfoType = 2033, ServerRedundancyType = 2034, ServerStatusType = 2138,
                   ServerDiagnosticsSummaryType = 2150, SamplingIntervalDiagnosticsArrayType = 2164,
                   SubscriptionDiagnosticsArrayType = 2171, SessionDiagnosticsArrayType = 2196,
                   SessionSecurityDiagnosticsArrayType = 2243, BuildInfoType = 3051, OperationLimitsType = 11564;
// Folders.
constexpr uint32_t RootFolder = 84, ObjectsFolder = 85, TypesFolder = 86, ViewsFolder = 87, ObjectTypesFolder = 88,
                   VariableTypesFolder = 89, DataTypesFolder = 90, ReferenceTypesFolder = 91;
// The Server object.
constexpr uint32_t Server = 2253, ServerArray = 2254, NamespaceArray = 2255, ServerStatus = 2256,
                   StartTime = 2257, CurrentTime = 2258, State = 2259, BuildInfoNode = 2260, ProductName = 2261,
                   ProductUri = 2262, ManufacturerName = 2263, SoftwareVersion = 2264, BuildNumber = 2265,
                   BuildDate = 2266, ServiceLevel = 2267, SecondsTillShutdown = 2992, ShutdownReason = 2993,
                   Auditing = 2994;
// MaxBrowseContinuationPoints is the node where a client reads how many points it may hold;
// EncodeBrowseResult enforces limits.maxBrowseContinuationPoints for each session, and the two
// have to agree.
constexpr uint32_t ServerCapabilities = 2268, ServerProfileArray = 2269, LocaleIdArray = 2271,
                   MinSupportedSampleRate = 2272, MaxBrowseContinuationPoints = 2735,
                   MaxQueryContinuationPoints = 2736, MaxHistoryContinuationPoints = 2737, ModellingRules = 2996,
                   AggregateFunctions = 2997, SoftwareCertificates = 3704, MaxArrayLength = 11702,
                   MaxStringLength = 11703, MaxByteStringLength = 12911;
// These are the ids of the nodes that publish the limits, not the limits: 11705 is where a client
// reads the maximum for Read, not the number of nodes it may read.
constexpr uint32_t OperationLimits = 11704, MaxNodesPerRead = 11705, MaxNodesPerWrite = 11707,
                   MaxNodesPerMethodCall = 11709, MaxNodesPerBrowse = 11710, MaxNodesPerRegisterNodes = 11711,
                   MaxNodesPerTranslateBrowsePathsToNodeIds = 11712, MaxNodesPerNodeManagement = 11713,
                   MaxMonitoredItemsPerCall = 11714, MaxNodesPerHistoryReadData = 12165,
                   MaxNodesPerHistoryReadEvents = 12166, MaxNodesPerHistoryUpdateData = 12167,
                   MaxNodesPerHistoryUpdateEvents = 12168;
// Instances under the Server object. Three similar names must not be mixed up:
// SessionDiagnosticsArray (3707) is the variable, SessionDiagnosticsArrayType (2196) its variable
// type and SessionDiagnosticsDataType (865) the type of one element.
constexpr uint32_t ServerDiagnostics = 2274, ServerDiagnosticsSummary = 2275, SamplingIntervalDiagnosticsArray = 2289,
                   SubscriptionDiagnosticsArray = 2290, EnabledFlag = 2294, SessionsDiagnosticsSummary = 3706,
                   SessionDiagnosticsArray = 3707, SessionSecurityDiagnosticsArray = 3708;
// RedundancySupportNode has its suffix because RedundancySupport (851) already names the data type
// in this namespace; BuildInfoNode and BuildInfo differ in the same way.
constexpr uint32_t VendorServerInfo = 2295, ServerRedundancy = 2296, RedundancySupportNode = 3709;
// A method node and the two properties describing its parameters, whose values are arrays of
// Argument structures.
constexpr uint32_t GetMonitoredItems = 11492, GetMonitoredItemsInputArguments = 11493,
                   GetMonitoredItemsOutputArguments = 11494;
}  // namespace id

namespace status {
// Zero is not the only successful code: GoodSubscriptionTransferred below is good too, so a
// comparison with Good does not cover every success.
constexpr uint32_t Good = 0;
// The top two bits give the severity, binary 10 for bad and 00 for good, and the low 16 bits are
// left zero for flags. BadNodeIdUnknown, 0x80340000, is thus severity bad with code 0x034. The
// list is not in numeric order.
constexpr uint32_t BadUnexpectedError = 0x80010000, BadInternalError = 0x80020000, BadEncodingLimitsExceeded = 0x80080000,
                   BadDecodingError = 0x80070000, BadTimeout = 0x800A0000, BadServiceUnsupported = 0x800B0000,
                   BadShutdown = 0x800C0000, BadNothingToDo = 0x800F0000, BadTooManyOperations = 0x80100000,
                   BadSecurityChecksFailed = 0x80130000, BadIdentityTokenInvalid = 0x80200000,
                   BadIdentityTokenRejected = 0x80210000, BadSecureChannelIdInvalid = 0x80220000,
                   BadSessionIdInvalid = 0x80250000, BadSessionClosed = 0x80260000, BadSessionNotActivated = 0x80270000,
                   BadSubscriptionIdInvalid = 0x80280000, BadTimestampsToReturnInvalid = 0x802B0000,
                   BadWaitingForInitialData = 0x80320000, BadNodeIdInvalid = 0x80330000, BadNodeIdUnknown = 0x80340000,
                   BadAttributeIdInvalid = 0x80350000, BadIndexRangeInvalid = 0x80360000, BadIndexRangeNoData = 0x80370000,
                   BadDataEncodingInvalid = 0x80380000, BadNotWritable = 0x803B0000,
                   BadMonitoringModeInvalid = 0x80410000, BadMonitoredItemIdInvalid = 0x80420000,
                   BadMonitoredItemFilterUnsupported = 0x80440000, BadFilterNotAllowed = 0x80450000,
                   BadContinuationPointInvalid = 0x804A0000, BadNoContinuationPoints = 0x804B0000,
                   BadReferenceTypeIdInvalid = 0x804C0000, BadBrowseDirectionInvalid = 0x804D0000,
                   BadRequestTypeInvalid = 0x80530000, BadSecurityModeRejected = 0x80540000,
                   BadSecurityPolicyRejected = 0x80550000, BadTooManySessions = 0x80560000,
                   BadBrowseNameInvalid = 0x80600000, BadNoMatch = 0x806F0000, BadMaxAgeInvalid = 0x80700000,
                   BadTypeMismatch = 0x80740000, BadTooManySubscriptions = 0x80770000,
                   BadTooManyPublishRequests = 0x80780000, BadNoSubscription = 0x80790000,
                   BadSequenceNumberUnknown = 0x807A0000, BadMessageNotAvailable = 0x807B0000,
                   BadTcpMessageTypeInvalid = 0x807E0000, BadTcpSecureChannelUnknown = 0x807F0000,
                   BadTcpMessageTooLarge = 0x80800000, BadTcpInternalError = 0x80820000,
                   BadSecureChannelClosed = 0x80860000, BadSecureChannelTokenUnknown = 0x80870000,
                   BadSequenceNumberInvalid = 0x80880000, BadResponseTooLarge = 0x80B90000,
                   BadProtocolVersionUnsupported = 0x80BE0000, BadTooManyMonitoredItems = 0x80DB0000,
                   BadUserAccessDenied = 0x801F0000, BadTcpNotEnoughResources = 0x80810000,
                   BadMethodInvalid = 0x80750000, BadArgumentsMissing = 0x80760000,
                   BadTooManyArguments = 0x80E50000, BadInvalidArgument = 0x80AB0000,
                   GoodSubscriptionTransferred = 0x002D0000;
// BadViewIdUnknown fails a whole Browse request, while codes such as BadNodeIdUnknown fail a
// single item of it.
constexpr uint32_t BadTcpEndpointUrlInvalid = 0x80830000, BadWriteNotSupported = 0x80730000,
                   BadMonitoredItemFilterInvalid = 0x80430000, BadDeadbandFilterInvalid = 0x808E0000,
                   BadViewIdUnknown = 0x806B0000;
}  // namespace status

// Attribute ids.
enum Attribute : uint32_t {
  // Only the first value is written out and the rest count up from it, so this line ends with
  // kAttrWriteMask as 6. The values are the ids clients send: inserting or reordering a name would
  // silently renumber those after it.
  kAttrNodeId = 1, kAttrNodeClass, kAttrBrowseName, kAttrDisplayName, kAttrDescription, kAttrWriteMask,
  // Runs from 7 to 12.
  kAttrUserWriteMask, kAttrIsAbstract, kAttrSymmetric, kAttrInverseName, kAttrContainsNoLoops, kAttrEventNotifier,
  // Runs from kAttrValue as 13 to kAttrUserAccessLevel as 18.
  kAttrValue, kAttrDataType, kAttrValueRank, kAttrArrayDimensions, kAttrAccessLevel, kAttrUserAccessLevel,
  // Counting reaches 22 at kAttrUserExecutable and then jumps to 27. The ids 23 to 26 have no name
  // here, so a plain range check up to 27 would let them through.
  kAttrMinimumSamplingInterval, kAttrHistorizing, kAttrExecutable, kAttrUserExecutable, kAttrAccessLevelEx = 27
};

}  // namespace ua
