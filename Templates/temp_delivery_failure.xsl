<?xml version="1.0" encoding="UTF-8"?>
<!-- Delay notice to the sender of a message that is still being retried. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8" indent="no"/>
  <xsl:template match="/root">
    <subject>[$Delivery delayed$]: <xsl:value-of select="FailedAddress"/></subject>
    <html>
      <head>
        <meta http-equiv="Content-Type" content="text/html; charset=UTF-8"/>
        <title>[$Delivery delayed$]</title>
      </head>
      <body style="font-family: sans-serif; font-size: 10pt">
        <p><img src="QM:LOGO_MAIN" alt="Quillmere"/></p>
        <h3>[$Your message has not been delivered yet$]</h3>
        <p>[$The receiving mail server could not accept your message for now. Delivery will be tried again; you do not need to send it again.$]</p>
        <p><b>[$Recipient$]:</b><xsl:text> </xsl:text><xsl:value-of select="FailedAddress"/></p>
        <p><b>[$Transcript of the last attempt$]:</b></p>
        <pre style="background: #f4f4f4; padding: 6px"><xsl:value-of select="Transcript"/></pre>
        <p>[$Your message is attached.$]</p>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
