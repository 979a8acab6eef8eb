<?xml version="1.0" encoding="UTF-8"?>
<!-- The mail with a link to set a new password, asked for on the log-on
     page; it never carries the password. The program sets the subject
     itself; the one here names the mail for the template checks and is cut
     out of the body. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8" indent="no"/>
  <xsl:template match="/root">
    <subject>[$Reset your Quillmere password$]</subject>
    <html>
      <head>
        <meta http-equiv="Content-Type" content="text/html; charset=UTF-8"/>
        <title>[$Reset your Quillmere password$]</title>
      </head>
      <body style="font-family: sans-serif; font-size: 10pt">
        <p>
          <xsl:text>[$Hello$] </xsl:text>
          <xsl:choose>
            <xsl:when test="normalize-space(User/RealName) != ''"><xsl:value-of select="User/RealName"/></xsl:when>
            <xsl:otherwise><xsl:value-of select="User/Mailbox"/></xsl:otherwise>
          </xsl:choose>
          <xsl:text>,</xsl:text>
        </p>
        <p>[$You asked on the sign-in page for a link to set a new password.$]</p>
        <p><b>[$Set a new password$]:</b><xsl:text> </xsl:text><a href="{ResetURL}"><xsl:value-of select="ResetURL"/></a></p>
        <p>[$The link works once, within an hour. Until you use it, your password stays as it is.$]</p>
        <p><b>[$Sign in at$]:</b><xsl:text> </xsl:text><a href="{LoginURL}"><xsl:value-of select="LoginURL"/></a></p>
        <p>[$If you did not ask for this mail, you can ignore it.$]</p>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
