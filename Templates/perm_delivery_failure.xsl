<?xml version="1.0" encoding="UTF-8"?>
<!-- Failure notice to the sender of a message that could not be delivered. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8" indent="no"/>
  <xsl:template match="/root">
    <subject>[$Delivery failed$]: <xsl:value-of select="FailedAddress"/></subject>
    <html>
      <head>
        <meta http-equiv="Content-Type" content="text/html; charset=UTF-8"/>
        <title>[$Delivery failed$]</title>
      </head>
      <body style="font-family: sans-serif; font-size: 10pt">
        <p><img src="QM:LOGO_MAIN" alt="Quillmere"/></p>
        <h3>[$Your message could not be delivered$]</h3>
        <p>[$Delivery of your message has been given up. It will not be tried again.$]</p>
        <p><b>[$Recipient$]:</b><xsl:text> </xsl:text><xsl:value-of select="FailedAddress"/></p>
        <p><b>[$Transcript$]:</b></p>
        <pre style="background: #f4f4f4; padding: 6px"><xsl:value-of select="Transcript"/></pre>
        <p>[$Your message is attached.$]</p>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
