<?xml version="1.0" encoding="UTF-8"?>
<!-- Quarantine report: the user's newest quarantined messages with links to
     act on them without logging on. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8" indent="no"/>
  <xsl:variable name="manager" select="concat(/root/BaseURL, '?view=quarantine_manager&amp;guid=', /root/LoginGUID, '&amp;userid=', /root/User/@id)"/>
  <xsl:template match="/root">
    <subject>[$Quarantine report$]: <xsl:value-of select="Total"/><xsl:text> </xsl:text>[$messages held$]</subject>
    <html>
      <head>
        <meta http-equiv="Content-Type" content="text/html; charset=UTF-8"/>
        <title>[$Quarantine report$]</title>
      </head>
      <body style="font-family: sans-serif; font-size: 10pt">
        <p><img src="QM:LOGO_MAIN" alt="Quillmere"/></p>
        <h3>[$Quarantine report$]: <xsl:value-of select="User/Mailbox"/>@<xsl:value-of select="User/DomainName"/></h3>
        <p>[$Messages held in your quarantine$]: <xsl:value-of select="Total"/>
          <xsl:if test="Total &gt; count(Message)"> ([$newest shown$]: <xsl:value-of select="count(Message)"/>)</xsl:if>
        </p>
        <xsl:if test="DeleteDays">
          <p>[$Days before quarantined messages are deleted$]: <xsl:value-of select="DeleteDays"/></p>
        </xsl:if>
        <table cellpadding="4" cellspacing="0" border="1">
          <tr>
            <th>[$Date$]</th>
            <th>[$From$]</th>
            <th>[$Subject$]</th>
            <th>[$Actions$]</th>
          </tr>
          <xsl:for-each select="Message">
            <tr>
              <td><xsl:value-of select="Date"/></td>
              <td><xsl:value-of select="FromUser"/>@<xsl:value-of select="FromDomain"/></td>
              <td><xsl:value-of select="Subject"/></td>
              <td>
                <a href="{concat($manager, '&amp;msgid=', @id, '&amp;action=release')}">[$Release$]</a>
                <xsl:text> | </xsl:text>
                <a href="{concat($manager, '&amp;msgid=', @id, '&amp;action=exempt')}">[$Always allow$]</a>
                <xsl:text> | </xsl:text>
                <a href="{concat($manager, '&amp;msgid=', @id, '&amp;action=block')}">[$Block sender$]</a>
                <xsl:text> | </xsl:text>
                <a href="{concat($manager, '&amp;msgid=', @id, '&amp;action=delete')}">[$Delete$]</a>
              </td>
            </tr>
          </xsl:for-each>
        </table>
        <p><a href="{concat($manager, '&amp;action=deleteall')}">[$Delete all quarantined messages$]</a></p>
        <p><a href="{LoginPageURL}">[$Log on to manage your quarantine$]</a></p>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
