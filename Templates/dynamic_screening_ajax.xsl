<?xml version="1.0" encoding="UTF-8"?>
<!-- The client addresses blocked now, with their age and a release link. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Blocked addresses$]</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <div id="qm-rows">
      <xsl:choose>
        <xsl:when test="DynamicallyScreenedIP/IP">
          <table class="qm-table" id="qm-blocked-list">
            <caption>[$Client addresses blocked now$]</caption>
            <thead>
              <tr>
                <th scope="col">[$Address$]</th>
                <th scope="col">[$Blocked (minutes ago)$]</th>
                <th scope="col">[$Actions$]</th>
              </tr>
            </thead>
            <tbody>
              <xsl:for-each select="DynamicallyScreenedIP/IP">
                <tr data-id="{@id}">
                  <td><xsl:value-of select="."/></td>
                  <td><xsl:value-of select="@age"/></td>
                  <td>
                    <a class="qm-button qm-release" data-done="[$The address was released.$]">
                      <xsl:attribute name="href">
                        <xsl:call-template name="qm-action-href">
                          <xsl:with-param name="href" select="concat('Quillmere.dll?view=dynamic_screening&amp;Delete=1&amp;id=', @id)"/>
                        </xsl:call-template>
                      </xsl:attribute>
                      <xsl:text>[$Release$]</xsl:text>
                    </a>
                  </td>
                </tr>
              </xsl:for-each>
            </tbody>
          </table>
        </xsl:when>
        <xsl:otherwise>
          <p id="qm-none-blocked">[$No address is blocked.$]</p>
        </xsl:otherwise>
      </xsl:choose>
    </div>
  </xsl:template>
</xsl:stylesheet>
