<?xml version="1.0" encoding="UTF-8"?>
<!-- Welcome mail to a user whose account was just made, with the address
     of the web interface. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8" indent="no"/>
  <xsl:template match="/root">
    <subject>[$Welcome to Quillmere$]</subject>
    <html>
      <head>
        <meta http-equiv="Content-Type" content="text/html; charset=UTF-8"/>
        <title>[$Welcome to Quillmere$]</title>
      </head>
      <body style="font-family: sans-serif; font-size: 10pt">
        <p><img src="QM:LOGO_MAIN" alt="Quillmere"/></p>
        <p>
          <xsl:text>[$Hello$] </xsl:text>
          <xsl:choose>
            <xsl:when test="normalize-space(User/RealName) != ''"><xsl:value-of select="User/RealName"/></xsl:when>
            <xsl:otherwise><xsl:value-of select="User/Mailbox"/></xsl:otherwise>
          </xsl:choose>
          <xsl:text>,</xsl:text>
        </p>
        <p>[$Your mail is now screened by Quillmere.$]</p>
        <p><b>[$Address$]:</b><xsl:text> </xsl:text><xsl:value-of select="User/Mailbox"/>@<xsl:value-of select="User/DomainName"/></p>
        <p>[$Sign in with your mail address to see the messages held for you and to change your settings.$]</p>
        <p><b>[$Sign in at$]:</b><xsl:text> </xsl:text><a href="{LoginURL}"><xsl:value-of select="LoginURL"/></a></p>
        <p><a href="{URLs/URL_FAQ}">[$Questions and answers$]</a></p>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
