# server settings
host = "0.0.0.0"
port = 9000 // inline
/* block */
TLSVersions = ["TLSv1.2", "TLSv1.3",]
EnableHTTP2 = true
ratio = -1.5e3
n = 0x1F
