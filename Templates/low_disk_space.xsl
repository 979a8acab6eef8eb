<?xml version="1.0" encoding="UTF-8"?>
<!-- Warning to the global administrators: a filesystem the gateway works on
     has no more free space than the warning level. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8" indent="no"/>
  <xsl:decimal-format name="bytes" grouping-separator=","/>
  <xsl:template match="/root">
    <subject>[$Low disk space$]: <xsl:value-of select="Drive"/></subject>
    <html>
      <head>
        <meta http-equiv="Content-Type" content="text/html; charset=UTF-8"/>
        <title>[$Low disk space$]</title>
      </head>
      <body style="font-family: sans-serif; font-size: 10pt">
        <p><img src="QM:LOGO_MAIN" alt="Quillmere"/></p>
        <h3>[$Free disk space is running low$]</h3>
        <p>[$When the free space falls to the shutdown level, the gateway stops accepting mail until space is freed.$]</p>
        <table cellpadding="4" cellspacing="0" border="1">
          <tr>
            <th>[$Filesystem$]</th>
            <th>[$Free space$]</th>
            <th>[$Warning level$]</th>
          </tr>
          <xsl:for-each select="Drive">
            <tr>
              <td><xsl:value-of select="."/></td>
              <td><xsl:value-of select="format-number(@BytesAvail, '#,##0', 'bytes')"/><xsl:text> </xsl:text>[$bytes$]</td>
              <td><xsl:value-of select="format-number(@Threshold, '#,##0', 'bytes')"/><xsl:text> </xsl:text>[$bytes$]</td>
            </tr>
          </xsl:for-each>
        </table>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
