// Capability, status and command numbers of the client/server protocol.
export const Capability = {
  LongPassword: 0x1,
  LongFlag: 0x4,
  ConnectWithDB: 0x8,
  Protocol41: 0x200,
  Transactions: 0x2000,
  SecureConnection: 0x8000,
  MultiStatements: 0x10000,
  MultiResults: 0x20000,
  PSMultiResults: 0x40000,
  PluginAuth: 0x80000,
  PluginAuthLenencData: 0x200000,
  DeprecateEOF: 0x1000000,
} as const;

export const ServerStatus = {
  InTransaction: 0x1,
  AutoCommit: 0x2,
  MoreResultsExist: 0x8,
} as const;

export const Command = {
  Quit: 0x01,
  InitDB: 0x02,
  Query: 0x03,
  Ping: 0x0e,
} as const;

export const maxAllowedPacket = 0x40000000;
// utf8mb4_general_ci: understood by every server that has utf8mb4.
export const utf8mb4GeneralCI = 45;
export const binaryCharset = 63;

// Column types whose text form is a number: shown right-aligned.
export const numericTypes = new Set([0, 1, 2, 3, 4, 5, 8, 9, 13, 246]);
