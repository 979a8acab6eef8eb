<?xml version="1.0" encoding="UTF-8"?>
<!-- The external POP3 accounts: select rows to delete them or collect their
     mail now, switch one on or off, open one to edit. The actions run
     through server_pages.js. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:import href="server/pieces.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$POP3 accounts$]</xsl:with-param>
      <xsl:with-param name="scripts">server_pages.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:call-template name="qm-server-list">
      <xsl:with-param name="title">[$POP3 accounts$]</xsl:with-param>
      <xsl:with-param name="edit">pop_account_edit</xsl:with-param>
      <xsl:with-param name="new-label">[$Add$]</xsl:with-param>
      <xsl:with-param name="any" select="boolean(POPSource)"/>
      <xsl:with-param name="head">
        <th scope="col">[$Name$]</th>
        <th scope="col">[$Host$]</th>
        <th scope="col">[$Domain$]</th>
        <th scope="col">[$Enabled$]</th>
      </xsl:with-param>
      <xsl:with-param name="rows">
        <xsl:for-each select="POPSource">
          <tr>
            <xsl:call-template name="qm-row-start"><xsl:with-param name="edit">pop_account_edit</xsl:with-param></xsl:call-template>
            <td><xsl:value-of select="Host"/></td>
            <td><xsl:value-of select="DomainName"/></td>
            <td>
              <button type="button" class="qm-button qm-button-plain" data-qm-enable="{1 - number(@enabled = '1')}" data-qm-id="{@id}">
                <xsl:call-template name="qm-yes-no"><xsl:with-param name="value" select="@enabled"/></xsl:call-template>
                <span class="qm-visually-hidden"> (<xsl:choose><xsl:when test="@enabled = '1'">[$Switch off$]</xsl:when><xsl:otherwise>[$Switch on$]</xsl:otherwise></xsl:choose> <xsl:value-of select="Name"/>)</span>
              </button>
            </td>
          </tr>
        </xsl:for-each>
      </xsl:with-param>
      <xsl:with-param name="actions">
        <button type="button" class="qm-button" data-qm-list-action="CheckNow">[$Collect mail now$]</button>
      </xsl:with-param>
    </xsl:call-template>
  </xsl:template>
</xsl:stylesheet>
