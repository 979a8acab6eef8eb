<?xml version="1.0" encoding="UTF-8"?>
<!-- The domains' own mail servers: select rows to delete them, open one to
     edit. The actions run through server_pages.js. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:import href="server/pieces.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Mail servers$]</xsl:with-param>
      <xsl:with-param name="scripts">server_pages.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:call-template name="qm-server-list">
      <xsl:with-param name="title">[$Mail servers$]</xsl:with-param>
      <xsl:with-param name="edit">mail_server_edit</xsl:with-param>
      <xsl:with-param name="new-label">[$Add$]</xsl:with-param>
      <xsl:with-param name="any" select="boolean(MailServer)"/>
      <xsl:with-param name="head">
        <th scope="col">[$Name$]</th>
        <th scope="col">[$Server$]</th>
        <th scope="col">[$Port$]</th>
        <th scope="col">[$Default for domains without their own$]</th>
      </xsl:with-param>
      <xsl:with-param name="rows">
        <xsl:for-each select="MailServer">
          <tr>
            <xsl:call-template name="qm-row-start"><xsl:with-param name="edit">mail_server_edit</xsl:with-param></xsl:call-template>
            <td><xsl:value-of select="Server"/></td>
            <td><xsl:call-template name="qm-port"><xsl:with-param name="stored" select="@smtpport"/></xsl:call-template></td>
            <td><xsl:call-template name="qm-yes-no"><xsl:with-param name="value" select="@default"/></xsl:call-template></td>
          </tr>
        </xsl:for-each>
      </xsl:with-param>
    </xsl:call-template>
  </xsl:template>
</xsl:stylesheet>
