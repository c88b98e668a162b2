version = 1

cluster "c1" {
  name              = "Prod"
  description       = ""
  hostname          = "db.example.com"
  port              = 3306
  profile           = "DEVELOPMENT"
  websocket         = false
  websocketSSL      = false
  kerberosAutologin = true

  monitoring {
    isLocal                = true
    reuseCredentials       = false
    monitoringDatabaseName = "metrics"
  }

  samlConfig {
    samlAssertionAudience = "a\"ud"
    samlIdpMetadaUrl      = "https://idp/meta"
  }
}
