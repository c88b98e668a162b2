export * from "./client";
export { ProtocolError } from "./bytes";
